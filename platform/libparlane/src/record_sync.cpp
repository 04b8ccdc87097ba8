// The configuration records shared with the root service: pulled at start, pushed after the core's own stores.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "parlane_core/service_link.hpp"
#include "service/config/config.hpp"
#include "service/ipc/store_channels.hpp"

namespace parlane {

namespace asio = boost::asio;
namespace ipc = service::ipc;

namespace {

constexpr std::uint64_t kLimitMs = 1000;

// Runs one exchange with the service at `path` on an io_context of its own; the answer when one came in time.
std::optional<ipc::Data> ask_service(const std::string& path, const ipc::Data& request) {
  asio::io_context io(1);
  std::optional<ipc::Data> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connection = co_await ipc::ipc_connect_endpoint_timeout(path, kLimitMs);
        if (!connection) co_return;
        if (!co_await ipc::ipc_connection_send(*connection, request)) co_return;
        auto next = co_await ipc::ipc_connection_next_timeout(*connection, kLimitMs);
        if (next && next->has_value()) reply = std::move(**next);
      },
      [](std::exception_ptr) {});
  io.run();
  return reply;
}

std::string service_socket() { return service::config::Config::ipc_path("_service").string(); }

// The records and the socket are taken on the thread that stored them; the pushing thread touches nothing of the
// store, so it cannot race the process's end or a test's reset of the store.
struct PushWorker {
  std::mutex mutex;  // guards pending and started
  std::condition_variable wake;
  std::optional<std::pair<std::string, ipc::Data>> pending;  // the socket and the message of the latest store
  bool started = false;
};

// Never destroyed: the pushing thread waits on it until the process ends, also while static objects go.
PushWorker& push_worker() {
  static PushWorker& worker = *new PushWorker;
  return worker;
}

void push_loop() {
  PushWorker& worker = push_worker();
  for (;;) {
    std::pair<std::string, ipc::Data> push;
    {
      std::unique_lock lock(worker.mutex);
      worker.wake.wait(lock, [&] { return worker.pending.has_value(); });
      push = std::move(*worker.pending);
      worker.pending.reset();
    }
    ask_service(push.first, push.second);
  }
}

}  // namespace

void pull_records_from_service() {
  auto reply = ask_service(service_socket(), ipc::Data(ipc::data::SyncConfig{}));
  if (!reply) return;
  auto* sync = std::get_if<ipc::data::SyncConfig>(&*reply);
  if (sync == nullptr || !sync->value) return;
  service::config::Config::set(std::move(sync->value->config));
  service::config::Config2::set(std::move(sync->value->config2));
}

void push_records_to_service_later() {
  ipc::Data message(ipc::data::SyncConfig{
      ipc::SyncConfigPair{service::config::Config::get(), service::config::Config2::get()}});
  PushWorker& worker = push_worker();
  std::lock_guard lock(worker.mutex);
  worker.pending.emplace(service_socket(), std::move(message));
  if (!worker.started) {
    worker.started = true;
    // The core lives as long as its process; so does this thread.
    std::thread(push_loop).detach();
  }
  worker.wake.notify_one();
}

}  // namespace parlane
