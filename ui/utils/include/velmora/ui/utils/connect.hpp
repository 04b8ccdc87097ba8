#pragma once
// The one road from a connection request to a session window: `connect` (an id typed or picked by the user) and the
// links of the app's URI scheme and the command-line connect forms (`handleUriLink`). Both end in the main window's
// multi-window manager, which opens the session window of the right kind with the session launch JSON.
//
// Every road goes through the product's connection pre-check (when the core enables it), links and command lines
// included: a link never opens a session around it. One per window; UI thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"
#include "velmora/ui/utils/window_type.hpp"

namespace velmora::platform::ui_engine {
class IncomingLinksPlugin;
}  // namespace velmora::platform::ui_engine

namespace velmora::ui::utils {

class WindowGeometry;

enum class UriLinkType { remoteDesktop = 0, fileTransfer = 1, viewCamera = 2, portForward = 3, rdp = 4, terminal = 5 };

inline constexpr const char* kTerminalAdminVariable = "IS_TERMINAL_ADMIN";

// A URI split by RFC 3986's generic syntax: scheme ":" ["//" authority] path ["?" query] ["#" fragment]. The
// authority and path are percent-decoded; the query keeps its pairs, decoded ("+" is a blank), keys lower-cased
// (the first of a repeated key wins). A "%" that starts no escape is kept as it is. Decoded bytes that are no UTF-8
// read as U+FFFD, so every part is text.
struct ParsedUri {
  std::string scheme;
  std::string authority;
  std::string path;
  std::map<std::string, std::string> query;
};
// None for a text that is no URI: no scheme, a control character, or "[" and "]" in the authority that do not
// enclose the host's IPv6 (or IPvFuture) literal.
std::optional<ParsedUri> parse_uri(std::string_view text);

// The command-line form of a link; none when the link names nothing to open.
std::optional<std::vector<std::string>> urlLinkToCmdArgs(const ParsedUri& uri);

// What a list of launch arguments asks for.
struct LinkRequest {
  UriLinkType kind = UriLinkType::remoteDesktop;
  std::string id;
  std::optional<std::string> password;
  std::optional<std::string> switchUuid;
  std::optional<bool> forceRelay;  // only when "--relay" was given
  bool terminalAdmin = false;
};
// None when the list is not handled: no action or peer id, or an argument that takes a value is the last one.
std::optional<LinkRequest> parseLinkArguments(const std::vector<std::string>& args);

// A remote id without blanks.
std::string remove_blanks(std::string_view id);

class ConnectHelper {
 public:
  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    std::function<bridge::ParlaneImpl*()> impl;
    ParlaneMultiWindowManager* manager = nullptr;
    WindowGeometry* geometry = nullptr;
    std::function<const WindowGlobals&()> globals;
    // The product's pre-check of a connection: true to go on (pairing and its dialogs are the product home's).
    std::function<runtime::Task<bool>(std::string id)> prepare_velmora_connection;
    // Shows the id in the main window's remote-id field, when one is registered.
    std::function<void(const std::string& formatted_id)> show_id;
    std::function<velmora::platform::ui_engine::IncomingLinksPlugin*()> links;
    std::function<void(const std::string&)> log;
  };

  explicit ConnectHelper(Deps deps);

  runtime::Task<void> connect(std::string id, bool isFileTransfer = false, bool isViewCamera = false,
                              bool isTerminal = false, bool isTcpTunneling = false,
                              std::optional<std::string> password = {}, std::optional<bool> isSharedPassword = {},
                              std::optional<std::string> connToken = {});

  runtime::Task<void> connectMainDesktop(std::string id, std::optional<bool> forceRelay, bool isFileTransfer,
                                         bool isRDP, bool isTcpTunneling, bool isTerminal, bool isViewCamera,
                                         std::optional<std::string> password, std::optional<bool> isSharedPassword,
                                         std::optional<std::string> connToken);

  runtime::Task<bool> initLaunchLink();
  // Keeps listening for as long as the subscription lives.
  [[nodiscard]] runtime::Subscription listenLinks(bool handleByUi = true);
  // A link (`uri`, `uriString`) of a scheme other than the core's link prefix opens nothing and answers false.
  bool handleUriLink(std::optional<std::vector<std::string>> cmdArgs = {}, std::optional<ParsedUri> uri = {},
                     std::optional<std::string> uriString = {});

  void setEnvTerminalAdmin();

  // Sends the main window "open_monitor_session" for a display of a peer (not waited for).
  void openMonitorInNewTabOrWindow(std::int64_t display, const std::string& peerId, std::int64_t displayCount,
                                   std::optional<ScreenRect> screenRect = {});

  // The core's prefix of the app's links ("velmora://").
  std::string uriPrefix();

 private:
  runtime::Task<void> openRequest(LinkRequest request);
  // The pre-check and the id as the core normalises it; none to stop.
  runtime::Task<std::optional<std::pair<std::string, bool>>> precheck(std::string id);
  void log(const std::string& line) const;

  Deps deps_;
  runtime::TaskSet background_;
};

}  // namespace velmora::ui::utils
