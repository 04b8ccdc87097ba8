#include "velmora/ui/utils/connect.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmora/platform/ui_engine/incoming_links.hpp"
#include "velmora/base/percent_encoding.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/ui/utils/secret_redaction.hpp"
#include "velmora/ui/utils/window_geometry.hpp"

namespace velmora::ui::utils {

namespace ui_engine = velmora::platform::ui_engine;

using runtime::Task;
using runtime::Value;

namespace {

// A part of a link, percent-decoded ("+" a blank in query parts). A "%" that does not start an escape of two hex
// digits stays as it is, as Python's unquote reads it ("50%off" is a password, not a broken link). Escaped bytes that
// are no UTF-8 become U+FFFD, as Python's unquote and parse_qsl read them: every part of a link ends up in a launch
// JSON, which holds text only.
std::string link_part(std::string_view text, velmora::PlusSign plus) {
  return velmora::to_utf8_lossy(velmora::percent_decode(text, plus));
}

// The scheme of the core's link prefix ("velmora" of "velmora://"), compared as schemes are, without regard to case.
// With no prefix known (no core) every scheme counts, as nothing can be opened then anyway.
bool is_own_scheme(std::string_view scheme, std::string_view prefix) {
  const std::size_t colon = prefix.find(':');
  if (colon == std::string_view::npos) return true;
  return velmora::equal_ignoring_ascii_case(scheme, prefix.substr(0, colon));
}

// "[" and "]" in an authority only enclose the host's IP literal (RFC 3986): an IPv6 address, with a zone after
// "%" or not, or an "IPvFuture" form "v<hex>.<text>", followed by nothing or ":" and a port. Any other use makes
// the text no URI ("velmora://[123456789" names no peer), as Python's urlsplit refuses it.
bool is_ipv6_address(std::string_view text) {
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
    const std::string_view id = text.substr(zone + 1);
    if (id.empty() || id.find('%') != std::string_view::npos) return false;
    text = text.substr(0, zone);
  }
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool brackets_well_placed(std::string_view authority) {
  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) return false;
  if (!open) return true;
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::size_t bracket = host_port.find('[');
  std::string_view host;
  if (bracket == std::string_view::npos) {
    // The brackets are in the user part: the host itself must then be such a literal too.
    host = host_port.substr(0, host_port.find(':'));
  } else {
    if (bracket != 0) return false;
    const std::string_view inside = host_port.substr(1);
    const std::size_t end = inside.find(']');
    host = inside.substr(0, end);
    const std::string_view port = end == std::string_view::npos ? std::string_view() : inside.substr(end + 1);
    if (!port.empty() && port.front() != ':') return false;
  }
  if (host.starts_with('v')) {
    const std::size_t dot = host.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= host.size()) return false;
    return std::all_of(host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(dot),
                       [](char c) { return hex_value(c) >= 0; });
  }
  return is_ipv6_address(host);
}

bool only_slashes(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; });
}

constexpr std::string_view kActionWords[] = {"connect",      "play",     "file-transfer", "view-camera",
                                             "port-forward", "rdp",      "terminal",      "terminal-admin"};

struct ActionArgument {
  std::string_view argument;
  UriLinkType kind;
};
constexpr ActionArgument kActions[] = {
    {"--connect", UriLinkType::remoteDesktop},   {"--play", UriLinkType::remoteDesktop},
    {"--file-transfer", UriLinkType::fileTransfer}, {"--view-camera", UriLinkType::viewCamera},
    {"--port-forward", UriLinkType::portForward}, {"--rdp", UriLinkType::rdp},
    {"--terminal", UriLinkType::terminal},       {"--terminal-admin", UriLinkType::terminal},
};

std::string request_text(const LinkRequest& request) {
  return "kind " + std::to_string(static_cast<int>(request.kind)) + ", id " + request.id +
         (request.password ? ", with a password" : "") + (request.forceRelay ? ", relay" : "") +
         (request.terminalAdmin ? ", administrator" : "");
}

std::string monitor_request(std::int64_t windowId, const std::string& peerId, std::int64_t display,
                            std::int64_t displayCount, std::int64_t windowType,
                            const std::optional<ScreenRect>& screenRect) {
  nlohmann::ordered_json json;
  json["window_id"] = windowId;
  json["peer_id"] = peerId;
  json["display"] = display;
  json["display_count"] = displayCount;
  json["window_type"] = windowType;
  if (screenRect) {
    json["screen_rect"] = nlohmann::ordered_json{
        {"l", screenRect->left}, {"t", screenRect->top}, {"r", screenRect->right}, {"b", screenRect->bottom}};
  }
  return json.dump();
}

Value connect_map(const std::string& id, bool isFileTransfer, bool isViewCamera, bool isTerminal, bool isTcpTunneling,
                  const std::optional<std::string>& password, const std::optional<bool>& isSharedPassword,
                  bool forceRelay, const std::optional<std::string>& connToken) {
  Value::Map map;
  map.emplace("id", Value(id));
  map.emplace("isFileTransfer", Value(isFileTransfer));
  map.emplace("isViewCamera", Value(isViewCamera));
  map.emplace("isTerminal", Value(isTerminal));
  map.emplace("isTcpTunneling", Value(isTcpTunneling));
  map.emplace("isRDP", Value(false));
  map.emplace("password", password ? Value(*password) : Value());
  map.emplace("isSharedPassword", isSharedPassword ? Value(*isSharedPassword) : Value());
  map.emplace("forceRelay", Value(forceRelay));
  map.emplace("connToken", connToken ? Value(*connToken) : Value());
  return Value(std::move(map));
}

}  // namespace

std::optional<ParsedUri> parse_uri(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedUri uri;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !letter : !(letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  uri.scheme = velmora::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!brackets_well_placed(authority)) return std::nullopt;
  }
  uri.authority = link_part(authority, velmora::PlusSign::Kept);
  uri.path = link_part(rest, velmora::PlusSign::Kept);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key = link_part(pair.substr(0, eq), velmora::PlusSign::Space);
    std::string value =
        link_part(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), velmora::PlusSign::Space);
    uri.query.emplace(velmora::ascii_lower(key), std::move(value));
  }
  return uri;
}

std::optional<std::vector<std::string>> urlLinkToCmdArgs(const ParsedUri& uri) {
  const std::string& authority = uri.authority;
  const std::string& path = uri.path;
  if (authority.empty() && only_slashes(path)) return std::vector<std::string>();
  std::optional<std::string> action;
  std::optional<std::string> value;
  if (authority == "connection" && path.starts_with("/new/")) {
    action = "--connect";
    value = path.substr(5);
  } else if (authority == "config" || authority == "password") {
    return std::nullopt;
  } else if (std::find(std::begin(kActionWords), std::end(kActionWords), authority) != std::end(kActionWords)) {
    action = "--" + authority;
    if (path.size() >= 2) value = path.substr(1);
  } else if (velmora::utf8_length(authority) >= 3 && (path.size() <= 1 || path == "/r" || path.starts_with("/r@"))) {
    // Three characters, not bytes: "%E2%82%AC9" is two characters and names no peer.
    action = "--connect";
    value = authority + (path.size() >= 2 ? path : std::string());
  } else {
    return std::nullopt;
  }
  if (value) {
    if (auto key = uri.query.find("key"); key != uri.query.end()) *value += "?key=" + key->second;
  }
  if (!action || !value) return std::nullopt;
  std::vector<std::string> args = {*action, *value};
  if (auto it = uri.query.find("password"); it != uri.query.end()) {
    args.push_back("--password");
    args.push_back(it->second);
  }
  if (auto it = uri.query.find("switch_uuid"); it != uri.query.end()) {
    args.push_back("--switch_uuid");
    args.push_back(it->second);
  }
  if (uri.query.count("relay") != 0) args.push_back("--relay");
  return args;
}

std::optional<LinkRequest> parseLinkArguments(const std::vector<std::string>& args) {
  LinkRequest request;
  bool has_kind = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto action = std::find_if(std::begin(kActions), std::end(kActions),
                                     [&](const ActionArgument& a) { return a.argument == arg; });
    const bool takes_value = action != std::end(kActions) || arg == "--password" || arg == "--switch_uuid";
    if (takes_value && i + 1 >= args.size()) return std::nullopt;
    if (action != std::end(kActions)) {
      request.kind = action->kind;
      request.id = args[++i];
      request.terminalAdmin = arg == "--terminal-admin";
      has_kind = true;
    } else if (arg == "--password") {
      request.password = args[++i];
    } else if (arg == "--switch_uuid") {
      request.switchUuid = args[++i];
    } else if (arg == "--relay") {
      request.forceRelay = true;
    }
  }
  if (!has_kind || request.id.empty()) return std::nullopt;
  return request;
}

std::string remove_blanks(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

ConnectHelper::ConnectHelper(Deps deps) : deps_(std::move(deps)) {}

void ConnectHelper::log(const std::string& line) const {
  if (deps_.log) deps_.log(line);
}

std::string ConnectHelper::uriPrefix() {
  bridge::ParlaneImpl* impl = deps_.impl();
  return impl ? impl->mainUriPrefixSync().value_or(std::string()) : std::string();
}

Task<std::optional<std::pair<std::string, bool>>> ConnectHelper::precheck(std::string raw_id) {
  const std::string id = remove_blanks(raw_id);
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl == nullptr) co_return std::nullopt;
  auto handled = co_await impl->mainHandleRelayId(id);
  const std::string used = handled ? *handled : id;
  const bool forceRelay = used != id;
  impl = deps_.impl();
  if (impl != nullptr && impl->mainGetCommonSync("velmora-enabled").value_or(std::string()) == "true") {
    const bool go_on = deps_.prepare_velmora_connection ? co_await deps_.prepare_velmora_connection(used) : true;
    if (!go_on) co_return std::nullopt;
  }
  co_return std::make_pair(used, forceRelay);
}

Task<void> ConnectHelper::connect(std::string id, bool isFileTransfer, bool isViewCamera, bool isTerminal,
                                  bool isTcpTunneling, std::optional<std::string> password,
                                  std::optional<bool> isSharedPassword, std::optional<std::string> connToken) {
  if (id.empty()) co_return;
  const bool in_main = deps_.globals().currentDesktopType == DesktopType::main;
  if (in_main && deps_.show_id) deps_.show_id(id);
  std::optional<std::pair<std::string, bool>> checked = co_await precheck(id);
  if (!checked) co_return;
  const auto [used, forceRelay] = *checked;
  if (in_main) {
    co_await connectMainDesktop(used, forceRelay, isFileTransfer, false, isTcpTunneling, isTerminal, isViewCamera,
                                password, isSharedPassword, std::nullopt);
  } else {
    const Value map = connect_map(used, isFileTransfer, isViewCamera, isTerminal, isTcpTunneling, password,
                                  isSharedPassword, forceRelay, connToken);
    co_await deps_.manager->call(WindowType::Main, "connect", map);
  }
}

Task<void> ConnectHelper::connectMainDesktop(std::string id, std::optional<bool> forceRelay, bool isFileTransfer,
                                             bool isRDP, bool isTcpTunneling, bool isTerminal, bool isViewCamera,
                                             std::optional<std::string> password,
                                             std::optional<bool> isSharedPassword,
                                             std::optional<std::string> connToken) {
  ParlaneMultiWindowManager& m = *deps_.manager;
  if (isFileTransfer) {
    co_await m.newFileTransfer(id, password, isSharedPassword, forceRelay, connToken);
  } else if (isViewCamera) {
    co_await m.newViewCamera(id, password, isSharedPassword, forceRelay, connToken);
  } else if (isTcpTunneling || isRDP) {
    co_await m.newPortForward(id, isRDP, password, isSharedPassword, forceRelay, connToken);
  } else if (isTerminal) {
    co_await m.newTerminal(id, password, isSharedPassword, forceRelay, connToken);
  } else {
    co_await m.newRemoteDesktop(id, password, isSharedPassword, std::nullopt, forceRelay);
  }
}

Task<bool> ConnectHelper::initLaunchLink() {
  ui_engine::IncomingLinksPlugin* links = deps_.links ? deps_.links() : nullptr;
  const std::optional<std::string> link = links ? links->initial_link() : std::nullopt;
  // The link may carry a password: only whether there is one is logged.
  log(std::string("initLaunchLink: ") + (link && !link->empty() ? "a link" : "none"));
  if (!link || link->empty()) co_return false;
  co_return handleUriLink(std::nullopt, std::nullopt, *link);
}

runtime::Subscription ConnectHelper::listenLinks(bool handleByUi) {
  ui_engine::IncomingLinksPlugin* links = deps_.links ? deps_.links() : nullptr;
  if (links == nullptr) return {};
  return links->listen([this, handleByUi](const ui_engine::IncomingLink& link) {
    log("incoming link: " + loggable_arguments(link.arguments) + ", handled by the UI: " + (handleByUi ? "true" : "false"));
    if (link.arguments.empty()) {
      // A plain second start of the app: the running one comes forward (the Dock's re-open on macOS).
      if (handleByUi && deps_.geometry) background_.add(deps_.geometry->windowOnTop(std::nullopt));
      return;
    }
    if (!handleByUi) {
      bridge::ParlaneImpl* impl = deps_.impl();
      if (impl == nullptr) return;
      for (const std::string& arg : link.arguments) {
        if (ui_engine::looks_like_uri(arg)) background_.add([](bridge::CoreFuture<void> call) -> Task<void> {
          (void)co_await std::move(call);
        }(impl->sendUrlScheme(arg)));
      }
      return;
    }
    if (link.arguments.size() == 1 && ui_engine::looks_like_uri(link.arguments.front())) {
      handleUriLink(std::nullopt, std::nullopt, link.arguments.front());
    } else if (!handleUriLink(link.arguments)) {
      // Arguments that open nothing still bring the app forward, as a second start does.
      if (deps_.geometry) background_.add(deps_.geometry->windowOnTop(std::nullopt));
    }
  });
}

bool ConnectHelper::handleUriLink(std::optional<std::vector<std::string>> cmdArgs, std::optional<ParsedUri> uri,
                                  std::optional<std::string> uriString) {
  std::optional<std::vector<std::string>> args;
  if (!cmdArgs || cmdArgs->empty()) {
    if (!uri && uriString) uri = parse_uri(*uriString);
    // Only a link of the app's own scheme opens anything: "https://123456789/" handed to the app (a browser's
    // address, a desktop's open-with) names a web host, not a peer.
    if (uri && is_own_scheme(uri->scheme, uriPrefix())) args = urlLinkToCmdArgs(*uri);
  } else {
    // Command-line arguments are bytes; what is no UTF-8 reads as U+FFFD, as in a link (the launch JSON holds text).
    args.emplace();
    for (const std::string& arg : *cmdArgs) args->push_back(velmora::to_utf8_lossy(arg));
    const std::string prefix = uriPrefix();
    if (!prefix.empty() && cmdArgs->front().starts_with(prefix)) {
      if (std::optional<ParsedUri> parsed = parse_uri(cmdArgs->front())) args = urlLinkToCmdArgs(*parsed);
    }
  }
  if (!args) return false;
  if (args->empty()) {
    // On the next turn as well: at the app's start the launcher hides the main window once a link was handled, and
    // brought forward before that hide, the main window stayed hidden and the app ran with no window at all.
    if (deps_.geometry) {
      deps_.scheduler->post([this] { background_.add(deps_.geometry->windowOnTop(std::nullopt)); });
    }
    return true;
  }
  std::optional<LinkRequest> request = parseLinkArguments(*args);
  if (!request) return false;
  log("handleUriLink: " + request_text(*request));
  // Opened on the next turn of the loop, through the same pre-check as every connection.
  LinkRequest open = *request;
  deps_.scheduler->post([this, open] { background_.add(openRequest(open)); });
  return true;
}

Task<void> ConnectHelper::openRequest(LinkRequest request) {
  std::optional<std::pair<std::string, bool>> checked = co_await precheck(request.id);
  if (!checked) {
    // Held back by the product's pre-check: the main window comes forward, where the product tells why (or pairs).
    // A link the app was started with had the main window hidden, so without it the app ran with no window.
    if (deps_.globals().currentDesktopType == DesktopType::main && deps_.geometry) {
      co_await deps_.geometry->windowOnTop(std::nullopt);
    }
    co_return;
  }
  const std::string id = checked->first;
  std::optional<bool> forceRelay = request.forceRelay;
  if (checked->second) forceRelay = true;
  ParlaneMultiWindowManager& m = *deps_.manager;
  switch (request.kind) {
    case UriLinkType::remoteDesktop:
      co_await m.newRemoteDesktop(id, request.password, std::nullopt, request.switchUuid, forceRelay);
      break;
    case UriLinkType::fileTransfer:
      co_await m.newFileTransfer(id, request.password, std::nullopt, forceRelay);
      break;
    case UriLinkType::viewCamera:
      co_await m.newViewCamera(id, request.password, std::nullopt, forceRelay);
      break;
    case UriLinkType::portForward:
      co_await m.newPortForward(id, false, request.password, std::nullopt, forceRelay);
      break;
    case UriLinkType::rdp:
      co_await m.newPortForward(id, true, request.password, std::nullopt, forceRelay);
      break;
    case UriLinkType::terminal: {
      // The terminal window that starts next takes the administrator request from the core's environment (and
      // clears it), so it is set only once the connection goes ahead, and cleared again when no window started
      // (the peer's terminal window was brought forward instead): left set, it would make the next ordinary
      // terminal an administrator one.
      const std::vector<WindowId> before = m.terminalWindowIds;
      if (request.terminalAdmin) setEnvTerminalAdmin();
      const MultiWindowCallResult opened = co_await m.newTerminal(id, request.password, std::nullopt, forceRelay);
      const bool started =
          opened.windowId >= 0 && std::find(before.begin(), before.end(), opened.windowId) == before.end();
      if (request.terminalAdmin && !started) {
        if (bridge::ParlaneImpl* impl = deps_.impl()) (void)impl->mainSetEnv(kTerminalAdminVariable, "");
      }
      break;
    }
  }
}

void ConnectHelper::setEnvTerminalAdmin() {
  if (bridge::ParlaneImpl* impl = deps_.impl()) (void)impl->mainSetEnv(kTerminalAdminVariable, "Y");
}

void ConnectHelper::openMonitorInNewTabOrWindow(std::int64_t display, const std::string& peerId,
                                                std::int64_t displayCount, std::optional<ScreenRect> screenRect) {
  const WindowGlobals& g = deps_.globals();
  const std::int64_t type = static_cast<std::int64_t>(g.currentWindowType.value_or(WindowType::RemoteDesktop));
  const std::string request =
      monitor_request(g.currentWindowId.value_or(0), peerId, display, displayCount, type, screenRect);
  background_.add([](ParlaneMultiWindowManager* manager, std::string text) -> Task<void> {
    co_await manager->windows().invokeMethod(kMainWindowId, "open_monitor_session", Value(text));
  }(deps_.manager, request));
}

}  // namespace velmora::ui::utils
