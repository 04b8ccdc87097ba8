#include "service/ipc/device_rows/device_rows.hpp"

#include <unistd.h>

#include "service/device_auth/allowed_accounts.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/file_progress/file_progress.hpp"
#include "service/history/incoming_history.hpp"
#include "service/pairing/pairing_requests.hpp"
#include "service/platform_console/console_user.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kLogTarget = "libparlane::ipc";
constexpr std::string_view kCancelReadPrefix = "velmora-file-progress-cancel:";

}  // namespace

device_auth::Confirmation require_console_desktop_account(const PeerCredentials& peer,
                                                          console_session::ConsoleSession& session) {
  auto user = platform_console::console_user_name(session);
  if (!user) return velmora::err(std::string(kDesktopUnavailable));
  if (!*user) return velmora::err(std::string(kConfirmOnDesktop));
  const std::string& account = **user;
  if (!device_auth::is_account_allowed_after_setup(account, session)) return velmora::err(std::string(kConfirmOnDesktop));
  auto owner = session.console_owner();
  if (!owner || !peer.uid || owner->uid != *peer.uid) return velmora::err(std::string(kConfirmOnDesktop));
  const std::optional<pid_t> pid = peer.pid && *peer.pid > 0 ? peer.pid : std::nullopt;
  if (auto checked = check_peer_executable(pid, ""); !checked) return velmora::err(checked.error());
  return account;
}

DeviceAuthRows::DeviceAuthRows(std::uint32_t server_uid)
    : server_uid_(server_uid), pool_(std::make_unique<velmora::async::BlockingPool>(2, 16)) {}

// Decisions, revocations and cancels change what a local user may do to this Mac or to a transfer: only the
// server's own user (or root) may make them, whatever the channel's socket lets through.
bool DeviceAuthRows::same_user_or_root(const PeerCredentials& peer) const {
  return peer.uid && (*peer.uid == 0 || *peer.uid == server_uid_);
}

// Runs `call` as a blocking call; what it throws is logged and `fallback` is answered. The catch sits inside the
// call, so that no exception crosses the pool's resumption of the awaiting coroutine.
template <class F, class R>
R caught(std::string_view what, F& call, R fallback) {
  try {
    return call();
  } catch (const std::exception& e) {
    VELMORA_LOG_ERROR(kLogTarget, "{} failed: {}", what, e.what());
  } catch (...) {
    VELMORA_LOG_ERROR(kLogTarget, "{} failed", what);
  }
  return fallback;
}

boost::asio::awaitable<std::optional<std::string>> DeviceAuthRows::read(const std::string& key,
                                                                        const PeerCredentials& peer,
                                                                        velmora::async::Clock& clock) {
  if (key == "velmora-device-auth") co_return device_auth::device_auth_status_json();
  if (key == "velmora-device-incoming") co_return pairing::device_incoming_pending_json(clock.now());
  if (key == "velmora-incoming-pair") {
    std::optional<std::string> view = pairing::controller_reapproval_pending_json(clock.now());
    if (!view) view = pairing::pairing_pending_request_json(clock.now());
    co_return view;
  }
  if (key == "velmora-file-progress") co_return file_progress::file_progress_snapshot_json();
  if (key == "velmora-incoming-history") {
    // Calls that capture are named before they are awaited: g++ 12 destroys a capturing lambda written inside
    // the co_await operand twice.
    std::string answer = co_await pool_->run([] {
      auto call = [] { return history::incoming_history_json(); };
      return caught("incoming history task", call, std::string("[]"));
    });
    co_return answer;
  }
  if (key.starts_with(kCancelReadPrefix)) {
    std::string task = key.substr(kCancelReadPrefix.size());
    if (task.size() > file_progress::kMaxCancelKey) co_return std::string("unavailable");
    if (!same_user_or_root(peer)) co_return std::string(kConfirmOnDesktop);
    auto job = [task] {
      auto call = [&] { return file_progress::file_progress_request_cancel(task); };
      return caught("file-progress cancel", call, false);
    };
    const bool canceled = co_await pool_->run(std::move(job));
    co_return std::string(canceled ? "canceled" : "unavailable");
  }
  co_return std::nullopt;
}

// A handled row with this answer.
RowWrite handled(std::optional<std::string> answer) {
  RowWrite row;
  row.handled = true;
  row.answer = std::move(answer);
  return row;
}

boost::asio::awaitable<RowWrite> DeviceAuthRows::write(const std::string& key, const std::string& value,
                                                       const PeerCredentials& peer, velmora::async::Clock& clock) {
  const bool allowed_user = same_user_or_root(peer);
  if (key == "velmora-pair-decision") {
    if (!allowed_user) co_return handled(std::string(kConfirmOnDesktop));
    std::optional<std::string> refusal;
    if (pairing::is_controller_decision(value)) {
      const auto now = clock.now();
      auto job = [peer, value, now] {
        auto call = [&] {
          return pairing::apply_controller_pairing_decision(require_console_desktop_account(peer), value, now);
        };
        return caught("controller decision", call,
                      std::optional<std::string>(std::string(device_auth::kAuthorisationUnavailable)));
      };
      std::optional<std::string> decided = co_await pool_->run(std::move(job));
      refusal = std::move(decided);
    } else {
      // A first pairing is decided before any account is chosen, but only through this very program.
      const std::optional<pid_t> pid = peer.pid && *peer.pid > 0 ? peer.pid : std::nullopt;
      if (auto checked = check_peer_executable(pid, ""); !checked) {
        refusal = checked.error();
      } else {
        refusal = pairing::apply_pairing_decision(value, clock.now());
      }
    }
    co_return handled(refusal.value_or(""));
  }
  if (key == "velmora-controller-revoke") {
    if (!allowed_user) co_return handled(std::string(kConfirmOnDesktop));
    auto job = [peer, value] {
      auto call = [&] { return device_auth::revoke_controller_grant(require_console_desktop_account(peer), value); };
      return caught("controller revocation", call,
                    std::optional<std::string>(std::string(device_auth::kAuthorisationUnavailable)));
    };
    std::optional<std::string> refusal = co_await pool_->run(std::move(job));
    co_return handled(refusal.value_or(""));
  }
  if (key == "velmora-file-progress-cancel") {
    // Answered by nothing, as the transfer list expects; the cancel runs off the IPC thread all the same.
    if (allowed_user) {
      auto job = [value] {
        auto call = [&] { return file_progress::file_progress_request_cancel(value); };
        return caught("file-progress cancel", call, false);
      };
      co_await pool_->run(std::move(job));
    }
    co_return handled(std::nullopt);
  }
  co_return RowWrite();
}

DeviceAuthRows& device_auth_rows() {
  static auto* rows = new DeviceAuthRows(static_cast<std::uint32_t>(::geteuid()));
  return *rows;
}

}  // namespace service::ipc
