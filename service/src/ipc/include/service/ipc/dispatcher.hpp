#pragma once
// The IPC request dispatcher: acts on one message and sends at most one answer on the same connection. Written
// for every channel; on "_service" the connection loop lets only configuration synchronisation reach it.
//
// Threads: runs on the IPC server's single thread; the waits inside a request (the close sequence) hold up only
// the requesting connection. Every failure is logged and swallowed: nothing is reported to the loop.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/ipc/auth/peer_identity.hpp"
#include "service/ipc/data.hpp"
#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/main_channel_platform.hpp"
#include "service/ipc/process_state.hpp"
#include "service/ipc/product_rows.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/source_location.hpp"

namespace service::ipc {

// How the close request ends a process.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Asks the application to quit (the app's terminate request).
  virtual void terminate_application() = 0;
  // Ends the process with the status; does not return in a real process.
  virtual void exit_process(int status) = 0;
};

// Terminates nothing (no application object runs in the service) and exits with _exit.
ProcessControl& default_process_control();

struct DispatcherOptions {
  velmora::async::Clock* clock = &velmora::async::real_clock();
  ProcessControl* process = &default_process_control();
  ProcessState* state = &process_state();
  // The process was started with "--server" as its first argument.
  bool server_process = false;
  // The process has no first argument, or one that does not begin with "--".
  bool main_process = false;
  // Called after a request stored configuration records or options (the agent pushes them to the service).
  std::function<void()> records_stored;
  // The platform layer of the main channel; none: its rows are answered as unknown keys and kinds (not owned).
  MainChannelPlatform* platform = nullptr;
  // The device-authorisation rows of the main channel; none: their keys are answered as unknown keys (not owned).
  ProductRows* product = nullptr;
  // Called with each new side-switch code as it is handed out (the switch-grant registration); must not block.
  std::function<void(const std::string& code)> switch_code_issued;
};

class RequestDispatcher {
 public:
  explicit RequestDispatcher(DispatcherOptions options = {});

  velmora::async::Clock& clock() const { return *options_.clock; }
  MainChannelPlatform* platform() const { return options_.platform; }

  boost::asio::awaitable<void> dispatch(Data message, IpcConnection& connection, const PeerCredentials& peer);

 private:
  boost::asio::awaitable<void> answer(IpcConnection& connection, Data message,
                                      velmora::SourceLocation where = velmora::SourceLocation::current());
  boost::asio::awaitable<void> config_request(data::Config request, IpcConnection& connection,
                                              const PeerCredentials& peer);
  boost::asio::awaitable<void> config_write(std::string key, std::string value,
                                            IpcConnection& connection, const PeerCredentials& peer);
  boost::asio::awaitable<std::optional<std::string>> platform_read(const std::string& key);
  boost::asio::awaitable<void> hwcodec_config_request(std::optional<std::string> text, IpcConnection& connection);
  boost::asio::awaitable<void> close_sequence();
  boost::asio::awaitable<void> sync_config(std::optional<SyncConfigPair> pair, IpcConnection& connection);
  boost::asio::awaitable<void> options_request(std::optional<TextMap> options, IpcConnection& connection);
  boost::asio::awaitable<void> socks_request(std::optional<Socks5Server> socks, IpcConnection& connection);
  boost::asio::awaitable<void> restore_token_request(data::WaylandScreencastRestoreToken request,
                                                     IpcConnection& connection);
  std::optional<Data> immediate(Data& message);
  void stored();

  DispatcherOptions options_;
};

// The request handlers' helpers with rules of their own.
std::string bool_to_text(bool flag);
// Each byte as two lower-case hex digits, a space before every fourth digit after the first group.
std::string public_key_fingerprint(std::span<const std::uint8_t> key);
// A key present in the display, local or general override settings.
bool is_option_overridden(std::string_view key);
// The refusals of a display-wakelock write: a value or setting that may not be changed (nothing is written), and a
// written value that does not read back.
inline constexpr std::string_view kWakelockLocked = "阻止息屏设置不可修改";
inline constexpr std::string_view kWakelockNotSaved = "阻止息屏设置未保存";
// Nothing on success, else the refusal text.
std::optional<std::string> set_display_wakelock_option(std::string_view value);
// A local option with the product's defaults ("lang" pt/br, the punch and WebRTC switches off on custom servers).
std::string get_local_option_with_defaults(std::string_view key);

}  // namespace service::ipc
