// The configuration records shared with the root service: pulled at start, pushed after the core's own stores.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "parlane_core/core.hpp"
#include "parlane_core/service_link.hpp"
#include "service/config/config.hpp"
#include "service/config/config2.hpp"
#include "service/config/records_listener.hpp"
#include "service/ipc/auth/peer_identity.hpp"
#include "service/ipc/store_channels.hpp"
#include "velmora/log/log.hpp"

namespace velmora::platform::parlane {

namespace asio = boost::asio;
namespace ipc = service::ipc;

namespace {

constexpr std::uint64_t kLimitMs = 1000;
constexpr std::string_view kLogTarget = "libparlane::sync";

// Runs one exchange with the service at `path` on an io_context of its own; the answer when one came in time.
std::optional<ipc::Data> ask_service(const std::string& path, const ipc::Data& request) {
  asio::io_context io(1);
  std::optional<ipc::Data> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connection = co_await ipc::ipc_connect_endpoint_timeout(path, kLimitMs);
        if (!connection) co_return;
        // The service's socket lies in a directory under /tmp that anyone may make while no service runs: only a
        // server of root (the service) or of this user is told the records or believed about them.
        const auto server = ipc::peer_credentials(connection->socket().native_handle());
        if (!server.uid || (*server.uid != 0 && *server.uid != ::geteuid())) co_return;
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
// store, so it cannot race a test's reset of the store. It is a long-lived thread of the core's pool: stopped with
// the core, it still sends the push that was pending.
struct PushWorker {
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::optional<std::pair<std::string, ipc::Data>> pending;  // the socket and the message of the latest store
  bool started = false;
  bool stopping = false;
  // Once the core shares its stores: the service's socket and the latest of each record as stored. Each store
  // (a getter's first making of the id, the salt or the key pair included) hands its record over.
  bool sharing = false;
  std::string socket;
  std::optional<service::config::Config> config;
  std::optional<service::config::Config2> config2;
  bool stored_while_starting = false;
};

// Never destroyed: a store may hand a record over while static objects go.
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
      worker.wake.wait(lock, [&] { return worker.pending.has_value() || worker.stopping; });
      if (!worker.pending) return;
      push = std::move(*worker.pending);
      worker.pending.reset();
    }
    ask_service(push.first, push.second);
  }
}

// With the worker's lock held.
void schedule_push(PushWorker& worker, std::string socket, ipc::Data message) {
  worker.pending.emplace(std::move(socket), std::move(message));
  // Once the core has stopped its threads there is none to push with: the records stay in the files.
  if (!worker.started && !worker.stopping) {
    worker.started = Core::instance().workers.start_thread("parlane-push", push_loop, stop_pushing_records);
  }
  worker.wake.notify_one();
}

// With the worker's lock held, both records known.
void schedule_shared_push(PushWorker& worker) {
  schedule_push(worker, worker.socket,
                ipc::Data(ipc::data::SyncConfig{ipc::SyncConfigPair{*worker.config, *worker.config2}}));
}

// The store's listener: runs under the lock of the record being stored, so it only copies the record.
void records_stored(const service::config::Config* config, const service::config::Config2* config2) {
  PushWorker& worker = push_worker();
  std::lock_guard lock(worker.mutex);
  if (!worker.sharing) return;
  if (config != nullptr) worker.config = *config;
  if (config2 != nullptr) worker.config2 = *config2;
  if (worker.config && worker.config2) {
    schedule_shared_push(worker);
  } else {
    worker.stored_while_starting = true;
  }
}

}  // namespace

void share_stores_with_service() {
  PushWorker& worker = push_worker();
  {
    std::lock_guard lock(worker.mutex);
    worker.sharing = true;
    worker.socket = service_socket();
  }
  service::config::set_records_stored_listener(records_stored);
  // Taken without the worker's lock, which a store's listener takes under the record's lock. A record the
  // listener has already copied is newer than these.
  auto config = service::config::Config::get();
  auto config2 = service::config::Config2::get();
  std::lock_guard lock(worker.mutex);
  if (!worker.config) worker.config = std::move(config);
  if (!worker.config2) worker.config2 = std::move(config2);
  if (worker.stored_while_starting) schedule_shared_push(worker);
}

void stop_pushing_records() {
  PushWorker& worker = push_worker();
  {
    std::lock_guard lock(worker.mutex);
    worker.stopping = true;
  }
  worker.wake.notify_one();
}

void pull_records_from_service() {
  auto reply = ask_service(service_socket(), ipc::Data(ipc::data::SyncConfig{}));
  if (!reply) return;
  auto* sync = std::get_if<ipc::data::SyncConfig>(&*reply);
  if (sync == nullptr) return;
  if (!sync->value) {
    // The service could not read its own files: this user's records stay as they are.
    VELMORA_LOG_INFO(kLogTarget, "The service handed out no configuration records; keeping this user's");
    return;
  }
  service::config::Config::set(std::move(sync->value->config));
  service::config::Config2::set(std::move(sync->value->config2));
}

void push_records_to_service_later() {
  PushWorker& worker = push_worker();
  {
    // A core that shares its stores has handed this store over already.
    std::lock_guard lock(worker.mutex);
    if (worker.sharing) return;
  }
  ipc::Data message(ipc::data::SyncConfig{
      ipc::SyncConfigPair{service::config::Config::get(), service::config::Config2::get()}});
  std::string socket = service_socket();
  std::lock_guard lock(worker.mutex);
  schedule_push(worker, std::move(socket), std::move(message));
}

}  // namespace velmora::platform::parlane
