#pragma once
// The device-authorisation rows of the main channel over the process's records, and the console-desktop check
// that the decisions about who may control this Mac pass first.
//
// Threads: read() and write() run on the IPC server's thread; the history read, decisions, revocations and
// cancels run on the rows' own blocking pool and are awaited, so that a slow one holds up only its connection.

#include <memory>
#include <string>

#include "service/console_session/console_session.hpp"
#include "service/device_auth/device_grants.hpp"
#include "service/ipc/product_rows.hpp"
#include "velmora/async/blocking_pool.hpp"

namespace service::ipc {

inline constexpr std::string_view kDesktopUnavailable = "当前桌面不可用";
inline constexpr std::string_view kConfirmOnDesktop = "请在被控端桌面确认";

// The console user's account when the peer is that user's own process on the console desktop, running the
// serving executable, and the account is allowed after the set-up; otherwise the refusal text.
device_auth::Confirmation require_console_desktop_account(
    const PeerCredentials& peer, console_session::ConsoleSession& session = console_session::console_session());

class DeviceAuthRows final : public ProductRows {
 public:
  // `server_uid`: the user the serving process runs as (its effective uid), whose peers and root's may decide.
  explicit DeviceAuthRows(std::uint32_t server_uid);
  boost::asio::awaitable<std::optional<std::string>> read(const std::string& key, const PeerCredentials& peer,
                                                          velmora::async::Clock& clock) override;
  boost::asio::awaitable<RowWrite> write(const std::string& key, const std::string& value, const PeerCredentials& peer,
                                         velmora::async::Clock& clock) override;

 private:
  bool same_user_or_root(const PeerCredentials& peer) const;

  std::uint32_t server_uid_;
  std::unique_ptr<velmora::async::BlockingPool> pool_;
};

// The rows of this process for its effective uid (made at first use, never destroyed: the pool's threads may still
// run at exit).
DeviceAuthRows& device_auth_rows();

}  // namespace service::ipc
