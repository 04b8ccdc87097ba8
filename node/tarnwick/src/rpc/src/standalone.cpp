#include "tarnwick/rpc/standalone.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "velmora/async/run_loop.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc {

using velmora::log::Level;

namespace {

constexpr std::string_view kTarget = "tarnwick::proto::rpc_impl::standalone";

struct ConnectionContext {
  std::optional<std::chrono::milliseconds> receive_timeout;
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<StandaloneClientHook> hook;
  std::shared_ptr<std::atomic<std::uint32_t>> live_clients;
  velmora::async::Clock* clock;
  std::shared_ptr<velmora::async::Semaphore> slots;  // null: no bound
  // With session threads: their executors, where connections are served in turn.
  std::vector<boost::asio::any_io_executor> sessions;
};

// One admitted connection in the live count, from admission until its task ends, however it ends: a task that a
// failed accept cancels (before it ran or while it served) leaves the count too.
class LiveClient {
 public:
  explicit LiveClient(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  LiveClient(LiveClient&& other) noexcept : count_(std::move(other.count_)) {}
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;
  LiveClient& operator=(LiveClient&&) = delete;
  ~LiveClient() { leave(); }
  void leave() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

boost::asio::awaitable<void> client_connection(ConnectionContext ctx, tunnel::TunnelPtr tunnel,
                                               std::optional<::common::TunnelInfo> info, LiveClient live,
                                               std::optional<velmora::async::Semaphore::Permit> slot) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto manager = std::make_unique<BidirectRpcManager>(ex, *ctx.clock);
  manager->set_receive_timeout(ctx.receive_timeout);
  manager->server().registry()->replace_with(*ctx.registry);
  manager->run_with_tunnel(std::move(tunnel));
  co_await manager->wait();
  co_await ctx.hook->on_client_closed(info);
  live.leave();
  manager.reset();
  slot.reset();
}

// Returns only with the error that ended accepting; the run's connections go with its task set.
boost::asio::awaitable<RpcError> serve_loop(tunnel::TunnelListener& listener, ConnectionContext ctx) {
  velmora::async::ReapedTaskSet connections(co_await boost::asio::this_coro::executor);
  // With session threads, each one's connections are a set on its own executor.
  std::vector<std::unique_ptr<velmora::async::ReapedTaskSet>> on_threads;
  for (const auto& ex : ctx.sessions) on_threads.push_back(std::make_unique<velmora::async::ReapedTaskSet>(ex));
  std::size_t turn = 0;
  for (;;) {
    // With every slot taken nothing is accepted: further clients wait in the kernel's queue.
    std::optional<velmora::async::Semaphore::Permit> slot;
    if (ctx.slots) slot.emplace(co_await ctx.slots->acquire());
    velmora::async::ReapedTaskSet* served_by = &connections;
    std::optional<tunnel::TunnelResult<tunnel::TunnelPtr>> accepted;
    if (on_threads.empty()) {
      accepted.emplace(co_await listener.accept());
    } else {
      turn = (turn + 1) % on_threads.size();
      served_by = on_threads[turn].get();
      accepted.emplace(co_await listener.accept_on(ctx.sessions[turn]));
    }
    if (!*accepted) co_return tunnel_rpc_error(accepted->error());
    tunnel::TunnelPtr t = std::move(*accepted).value();
    auto admitted = co_await ctx.hook->on_new_client(t->info());
    if (!admitted) {
      velmora::log::event(Level::Warn, kTarget, "standalone hook.on_new_client failed", {{"e", admitted.error()}});
      continue;  // dropping the tunnel closes the connection
    }
    LiveClient live(ctx.live_clients);
    auto connection =
        client_connection(ctx, std::move(t), std::move(admitted).value(), std::move(live), std::move(slot));
    served_by->spawn(std::move(connection), "standalone client");
  }
}

}  // namespace

StandaloneRpcServer::StandaloneRpcServer(std::unique_ptr<tunnel::TunnelListener> listener,
                                         std::optional<std::chrono::milliseconds> receive_timeout,
                                         std::shared_ptr<StandaloneClientHook> hook, boost::asio::any_io_executor ex,
                                         velmora::async::Clock& clock)
    : ex_(ex), clock_(&clock), listener_(std::move(listener)), receive_timeout_(receive_timeout),
      hook_(std::move(hook)), tasks_(std::make_unique<velmora::async::ReapedTaskSet>(ex)) {}

StandaloneRpcServer::~StandaloneRpcServer() {
  tasks_->cancel_all();
  if (sessions_.empty()) return;
  // The threads end now; what their schedulers still hold (connections being cancelled) goes with them, as an
  // io_context's tasks go with it. The first one's tasks (the accept loop with the other threads' task sets) go
  // first, while the others' schedulers still take what those sets post.
  session_work_.clear();
  for (auto& io : sessions_) io->stop();
  for (auto& thread : session_threads_) thread.join();
  tasks_.reset();
  for (auto& io : sessions_) io.reset();
}

void StandaloneRpcServer::set_session_threads(std::size_t threads) {
  if (threads == 0 || !sessions_.empty()) return;
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      sessions_.push_back(std::make_unique<boost::asio::io_context>(1));
      // Each poller is made now: its descriptors are the server's from the start, not from some later connection.
      velmora::async::make_reactor(*sessions_.back());
      session_work_.push_back(boost::asio::make_work_guard(*sessions_.back()));
    }
    for (auto& io : sessions_) session_threads_.emplace_back([context = io.get()] { context->run(); });
  } catch (const std::exception& refused) {
    // A system that refuses the threads or their pollers still gets its connections served, on the server's own
    // executor.
    velmora::log::event(Level::Warn, kTarget, "session threads refused, connections served on the server's executor",
                        {{"e", refused.what()}});
    session_work_.clear();
    for (auto& thread : session_threads_) thread.join();
    session_threads_.clear();
    sessions_.clear();
    return;
  }
  tasks_ = std::make_unique<velmora::async::ReapedTaskSet>(sessions_.front()->get_executor());
}

boost::asio::awaitable<tunnel::VoidResult> StandaloneRpcServer::serve() {
  std::shared_ptr<tunnel::TunnelListener> listener(std::move(listener_));
  if (!listener) co_return velmora::err(tunnel::internal_error("listener already taken"));
  tunnel::VoidResult listened;
  if (!sessions_.empty()) {
    // Bound where it accepts, on the first session thread.
    auto listening = velmora::async::spawn(sessions_.front()->get_executor(), listener->listen(), "standalone listen");
    auto outcome = co_await listening.join();
    if (!outcome) co_return velmora::err(tunnel::internal_error("listen failed: " + outcome.error().message));
    listened = std::move(outcome).value();
  } else {
    listened = co_await listener->listen();
  }
  if (!listened) co_return listened;
  std::shared_ptr<velmora::async::Semaphore> slots;
  if (max_clients_) slots = std::make_shared<velmora::async::Semaphore>(*max_clients_);
  ConnectionContext ctx{receive_timeout_, registry_, hook_, live_clients_, clock_, std::move(slots), {}};
  for (auto& io : sessions_) ctx.sessions.push_back(io->get_executor());
  tasks_->spawn(
      [](std::shared_ptr<tunnel::TunnelListener> l, ConnectionContext c) -> boost::asio::awaitable<void> {
        for (;;) {
          RpcError e = co_await serve_loop(*l, c);
          // The server is going (its tasks are cancelled): the accept ended with it, which is no failure.
          const auto state = co_await boost::asio::this_coro::cancellation_state;
          if (state.cancelled() != boost::asio::cancellation_type::none) {
            velmora::log::event(Level::Debug, kTarget, "serve_loop stopped", {{"url", l->local_url().to_string()}});
            co_return;
          }
          velmora::log::event(Level::Error, kTarget, "serve_loop exit unexpectedly",
                              {{"e", debug_string(e)}, {"url", l->local_url().to_string()}});
          std::printf("standalone serve_loop exit unexpectedly: %s\n", debug_string(e).c_str());
          std::fflush(stdout);
          co_await c.clock->sleep_for(std::chrono::seconds(1));
        }
      }(listener, ctx),
      "standalone accept loop");
  co_return tunnel::VoidResult{};
}

}  // namespace tarnwick::rpc
