#include "velmora/ui/bridge/window_binding.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace velmora::ui::bridge {

namespace {

struct Port {
  uint64_t window;
  bool one_shot;
  PortSink sink;
};

// The process's table of open ports (see the header for why it is process-wide).
class PortRegistry {
 public:
  static PortRegistry& process() {
    static PortRegistry registry;
    return registry;
  }

  int64_t open(uint64_t window, bool one_shot, PortSink sink) {
    std::lock_guard lock(ports_mutex_);
    const int64_t id = next_id_++;
    ports_.emplace(id, Port{window, one_shot, std::move(sink)});
    return id;
  }

  void close(int64_t id) {
    std::lock_guard lock(ports_mutex_);
    ports_.erase(id);
  }

  void close_window(uint64_t window) {
    std::lock_guard lock(ports_mutex_);
    std::erase_if(ports_, [&](const auto& entry) { return entry.second.window == window; });
  }

  std::size_t count(uint64_t window) const {
    std::lock_guard lock(ports_mutex_);
    std::size_t n = 0;
    for (const auto& [id, port] : ports_) n += port.window == window ? 1 : 0;
    return n;
  }

  // The sink runs with the table locked, so that once close() has returned no message reaches a closed port.
  bool deliver(int64_t id, const WireCObject* message) {
    std::lock_guard lock(ports_mutex_);
    auto port = ports_.find(id);
    if (port == ports_.end()) return false;
    auto value = to_wire_value(message);
    // A message the value model cannot hold still answers the call: as an unsupported reply naming the fault.
    WireValue delivered = value ? std::move(value).value() : WireValue(WireValue::List{WireValue(std::move(value).error())});
    if (!port->second.one_shot) {
      // The table stays locked while the sink runs, so the port's entry (and its sink) cannot go meanwhile.
      port->second.sink(std::move(delivered));
      return true;
    }
    PortSink sink = std::move(port->second.sink);
    ports_.erase(port);
    sink(std::move(delivered));
    return true;
  }

  uint64_t new_window_token() { return next_window_.fetch_add(1); }

 private:
  mutable std::mutex ports_mutex_;  // guards ports_ and next_id_
  std::map<int64_t, Port> ports_;
  int64_t next_id_ = 1;
  std::atomic<uint64_t> next_window_{1};
};

}  // namespace

PortHandle& PortHandle::operator=(PortHandle&& other) noexcept {
  if (this != &other) {
    close();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PortHandle::close() {
  if (id_ != 0) PortRegistry::process().close(std::exchange(id_, 0));
}

bool wire_post_cobject(int64_t port_id, WireCObject* message) { return PortRegistry::process().deliver(port_id, message); }

WindowBinding::WindowBinding(runtime::Scheduler& scheduler)
    : scheduler_(scheduler), token_(PortRegistry::process().new_window_token()) {}

WindowBinding::~WindowBinding() { PortRegistry::process().close_window(token_); }

PortHandle WindowBinding::open_port(bool one_shot, PortSink sink) {
  return PortHandle(PortRegistry::process().open(token_, one_shot, std::move(sink)));
}

std::size_t WindowBinding::open_port_count() const { return PortRegistry::process().count(token_); }

bool WindowBinding::claim_platform() { return !std::exchange(platform_claimed_, true); }

}  // namespace velmora::ui::bridge
