#include "service/privacy_mode/privacy_mode.hpp"

#include <map>
#include <mutex>

#include "service/config/config.hpp"
#include "service/macos/exports.hpp"

namespace service::privacy_mode {

namespace {

class MacosPrivacyMode final : public PrivacyModeBackend {
 public:
  MacosPrivacyMode(std::string key, PrivacySwitch platform) : key_(std::move(key)), platform_(std::move(platform)) {}
  ~MacosPrivacyMode() override {
    platform_(false);
    owner_ = 0;
  }

  int init() override { return 0; }
  int clear() override { return 0; }
  void release() override {
    platform_(false);
    owner_ = 0;
  }
  velmora::Result<bool, std::string> turn_on_for(ConnId conn) override {
    if (auto held = check_turn_on(conn); !held || *held) return held;
    if (!platform_(true)) return velmora::err(std::string("Failed to turn on privacy mode"));
    owner_ = conn;
    return true;
  }
  velmora::Result<void, std::string> turn_off_for(ConnId conn, ipc::PrivacyModeState) override {
    if (auto allowed = check_turn_off(conn); !allowed) return allowed;
    if (!platform_(false)) return velmora::err(std::string("Failed to turn off privacy mode"));
    owner_ = 0;
    return {};
  }
  ConnId owner() const override { return owner_; }
  std::string impl_key() const override { return key_; }
  velmora::Result<bool, std::string> check_turn_on(ConnId conn) override {
    if (owner_ != 0 && owner_ != conn) return velmora::err(std::string("Privacy occupied by another one."));
    return owner_ == conn;
  }
  velmora::Result<void, std::string> check_turn_off(ConnId conn) override {
    if (conn != 0 && owner_ != 0 && conn != owner_) {
      return velmora::err(std::string("Failed to turn off privacy mode that belongs to someone else."));
    }
    return {};
  }

 private:
  std::string key_;
  PrivacySwitch platform_;
  ConnId owner_ = 0;
};

PrivacySwitch default_switch() {
  return [](bool on) { return MacSetPrivacyMode(on ? 1 : 0); };
}

using Constructor = std::function<std::unique_ptr<PrivacyModeBackend>(std::string)>;

struct Registry {
  std::mutex mutex;  // guards constructors and platform
  std::map<std::string, Constructor, std::less<>> constructors;
  PrivacySwitch platform = default_switch();
};

Registry& registry() {
  static Registry* instance = [] {
    auto* r = new Registry();
    r->constructors.emplace(std::string(kMacosImplKey), [r](std::string key) {
      // Called with the registry's lock held.
      return new_macos_privacy_mode(std::move(key), r->platform);
    });
    return r;
  }();
  return *instance;
}

struct Snapshot {
  std::mutex mutex;  // guards options
  std::optional<std::map<std::string, std::string>> options;
};

Snapshot& snapshot() {
  static Snapshot* instance = new Snapshot();
  return *instance;
}

std::string snapshot_option(const std::string& key) {
  std::lock_guard lock(snapshot().mutex);
  if (!snapshot().options) snapshot().options = config::Config::get_options();
  auto found = snapshot().options->find(key);
  return found == snapshot().options->end() ? std::string() : found->second;
}

struct Slot {
  std::mutex mutex;  // guards backend and filled
  std::unique_ptr<PrivacyModeBackend> backend;
  bool filled = false;
};

Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

std::unique_ptr<PrivacyModeBackend> construct(std::string_view key) {
  std::lock_guard lock(registry().mutex);
  auto found = registry().constructors.find(key);
  if (found == registry().constructors.end()) return nullptr;
  return found->second(std::string(key));
}

// The caller holds the slot's lock.
void fill_on_first_use() {
  if (slot().filled) return;
  slot().filled = true;
  std::string key = snapshot_option("privacy-mode-impl-key");
  if (key != kMacosImplKey) key = std::string(kMacosImplKey);
  slot().backend = construct(key);
}

}  // namespace

std::unique_ptr<PrivacyModeBackend> new_macos_privacy_mode(std::string key, PrivacySwitch platform) {
  return std::make_unique<MacosPrivacyMode>(std::move(key), platform ? std::move(platform) : default_switch());
}

void with_current_backend(const std::function<void(PrivacyModeBackend*)>& use) {
  std::lock_guard lock(slot().mutex);
  fill_on_first_use();
  use(slot().backend.get());
}

std::pair<bool, std::optional<velmora::Result<void, std::string>>> turn_off_privacy_mode_for(
    ConnId conn, ipc::PrivacyModeState state) {
  std::pair<bool, std::optional<velmora::Result<void, std::string>>> outcome{false, std::nullopt};
  with_current_backend([&](PrivacyModeBackend* backend) {
    if (backend == nullptr) return;
    outcome = {true, backend->turn_off_for(conn, state)};
  });
  return outcome;
}

void switch_privacy_mode_impl(std::string_view key) {
  std::lock_guard lock(slot().mutex);
  fill_on_first_use();
  if (slot().backend && slot().backend->impl_key() == key) return;
  auto replacement = construct(key);
  if (!replacement) return;
  // The previous backend goes here, which turns off whatever it had turned on.
  slot().backend = std::move(replacement);
}

void reset_privacy_mode(PrivacySwitch platform) {
  {
    std::lock_guard lock(slot().mutex);
    slot().backend.reset();
    slot().filled = false;
  }
  {
    std::lock_guard lock(snapshot().mutex);
    snapshot().options.reset();
  }
  std::lock_guard lock(registry().mutex);
  registry().platform = platform ? std::move(platform) : default_switch();
}

}  // namespace service::privacy_mode
