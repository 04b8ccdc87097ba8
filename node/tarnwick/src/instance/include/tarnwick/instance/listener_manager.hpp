#pragma once
// The inbound side of a network instance: which listeners it runs (its in-memory ring listener, every configured
// `listeners` URL and, with `enable_ipv6`, an IPv6 twin of each 0.0.0.0 listener), keeping each of them listening
// (a failed listen is retried after 1 s, at most 6 times in a row; a failed accept remakes the listener after 1 s,
// without limit), and handing every accepted tunnel to the tunnel handler (the peer manager) in a task of its own.
// Everything it does is reported as instance events (ListenerAdded, ListenerAddFailed, ListenerAcceptFailed,
// ConnectionAccepted, ConnectionError).
//
// Use: construct, `prepare`, then `run`, on the instance's start task; keep the manager for the instance's life.
// Dropping it cancels the listener tasks (the tasks of accepted tunnels run on). Waits use the GlobalCtx's clock.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "tarnwick/tunnel/tunnel_handler.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::instance {

namespace asio = boost::asio;

// Makes a new, not yet listening listener on every call, so that a failed one can be thrown away and made anew.
using ListenerCreator = std::function<std::unique_ptr<tunnel::TunnelListener>()>;

inline constexpr std::chrono::seconds kListenerRetryDelay{1};
inline constexpr int kListenerRetries = 5;  // after the first try

class ListenerManager {
 public:
  ListenerManager(global_ctx::GlobalCtxPtr global_ctx, std::weak_ptr<tunnel::TunnelHandler> handler);
  ListenerManager(const ListenerManager&) = delete;
  ListenerManager& operator=(const ListenerManager&) = delete;

  // Appends one entry (before `run`).
  void add_listener(ListenerCreator creator, bool must_succeed);
  // Before `run`: every listener made from then on reads on `ex` where its kind can (see
  // TunnelListener::set_receive_executor); the instance passes one of its connection workers.
  void set_receive_executor(asio::any_io_executor ex) { receive_executor_ = std::move(ex); }
  // Adds the instance's entries: the ring listener, then per configured URL (in configuration order) its entry
  // and, when `enable_ipv6` is set and its host is 0.0.0.0, its [::] twin. A URL of no listener kind is skipped
  // with ListenerAddFailed. Fails only when a twin URL cannot be formed.
  velmora::Result<void, common::Error> prepare();
  // Starts every entry in order. A must-succeed entry is first opened once on the spot; when that fails, `run`
  // stops with "failed to listen on <url>" (the listener's error as its cause) and later entries are not started.
  asio::awaitable<velmora::Result<void, common::Error>> run();

  // The entries so far, described by the URL of a listener their creator makes, in order.
  struct EntryDescription {
    tunnel::Url url;
    bool must_succeed = false;
  };
  std::vector<EntryDescription> describe_entries() const;

 private:
  struct Entry {
    ListenerCreator creator;
    bool must_succeed = false;
  };

  global_ctx::GlobalCtxPtr global_ctx_;
  std::weak_ptr<tunnel::TunnelHandler> handler_;
  std::vector<Entry> entries_;
  std::optional<asio::any_io_executor> receive_executor_;
  std::unique_ptr<velmora::async::ReapedTaskSet> tasks_;
};

// The body of one entry's task: keeps a listener of `creator` listening and accepting for as long as it runs.
// `listening`, when given, is a listener of `creator` that already listens (a must-succeed entry's start-up
// trial): the task starts with it instead of binding the same address a second time.
asio::awaitable<void> run_listener(ListenerCreator creator, std::weak_ptr<tunnel::TunnelHandler> handler,
                                   global_ctx::GlobalCtxPtr global_ctx,
                                   std::unique_ptr<tunnel::TunnelListener> listening = nullptr);

// The body of the task started for each accepted tunnel.
asio::awaitable<void> handle_accepted_tunnel(tunnel::TunnelPtr tunnel, std::string local_addr, std::string remote_addr,
                                             std::weak_ptr<tunnel::TunnelHandler> handler,
                                             global_ctx::GlobalCtxPtr global_ctx);

}  // namespace tarnwick::instance
