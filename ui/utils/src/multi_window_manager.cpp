#include "velmora/ui/utils/multi_window_manager.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/timeout.hpp"

namespace velmora::ui::utils {

using nlohmann::ordered_json;
using runtime::Reply;
using runtime::Task;
using runtime::Value;

namespace {

ordered_json text_or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }
ordered_json bool_or_null(const std::optional<bool>& flag) { return flag ? ordered_json(*flag) : ordered_json(); }

bool answered_true(const Reply& reply) {
  const bool* flag = reply.value().as_bool();
  return reply.is_success() && flag != nullptr && *flag;
}

Value result_of(const Reply& reply) { return reply.is_success() ? reply.value() : Value(); }

std::string terminal_launch_json(const std::string& id, const std::optional<std::string>& password,
                                 const std::optional<bool>& isSharedPassword, const std::optional<bool>& forceRelay,
                                 const std::optional<std::string>& connToken) {
  ordered_json json;
  json["type"] = static_cast<int>(WindowType::Terminal);
  json["id"] = id;
  json["password"] = text_or_null(password);
  json["forceRelay"] = bool_or_null(forceRelay);
  json["isSharedPassword"] = bool_or_null(isSharedPassword);
  json["connToken"] = text_or_null(connToken);
  return json.dump();
}

std::string moved_tab_json(WindowType type, const std::string& peerId, WindowId windowId, const std::string& sessionId) {
  ordered_json json;
  json["type"] = static_cast<int>(type);
  json["id"] = peerId;
  json["tab_window_id"] = windowId;
  json["session_id"] = sessionId;
  return json.dump();
}

std::string monitor_json(std::int64_t windowType, const std::string& peerId, WindowId windowId, std::int64_t display,
                         std::int64_t displayCount, const ScreenRectArg& screenRect) {
  ordered_json json;
  json["type"] = windowType;
  json["id"] = peerId;
  json["tab_window_id"] = windowId;
  json["display"] = display;
  ordered_json displays = ordered_json::array();
  if (display == -1) {
    for (std::int64_t i = 0; i < displayCount; ++i) displays.push_back(i);
  } else {
    displays.push_back(display);
  }
  json["displays"] = displays;
  if (screenRect) {
    json["screen_rect"] = ordered_json{{"l", screenRect->left}, {"t", screenRect->top}, {"r", screenRect->right},
                                       {"b", screenRect->bottom}};
  }
  return json.dump();
}

std::string display_probe_json(const std::string& peerId, std::int64_t display) {
  ordered_json json;
  json["id"] = peerId;
  json["display"] = display;
  return json.dump();
}

// A reply that is a JSON object, as a text-to-text map; none otherwise.
std::optional<std::map<std::string, std::string>> states_of(const Reply& reply) {
  if (!reply.is_success()) return std::nullopt;
  const std::string* text = reply.value().as_string();
  if (text == nullptr) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  std::map<std::string, std::string> states;
  for (auto it = json.begin(); it != json.end(); ++it) {
    states[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
  }
  return states;
}

}  // namespace

std::string session_launch_json(const SessionLaunch& launch) {
  ordered_json json;
  json["type"] = static_cast<int>(launch.type);
  json["id"] = launch.id;
  json["password"] = text_or_null(launch.password);
  json["forceRelay"] = bool_or_null(launch.forceRelay);
  if (launch.switchUuid) json["switch_uuid"] = *launch.switchUuid;
  if (launch.isRDP) json["isRDP"] = *launch.isRDP;
  if (launch.isSharedPassword) json["isSharedPassword"] = *launch.isSharedPassword;
  if (launch.connToken) json["connToken"] = *launch.connToken;
  return json.dump();
}

ParlaneMultiWindowManager::ParlaneMultiWindowManager(Deps deps) : deps_(std::move(deps)) {}

void ParlaneMultiWindowManager::log(const std::string& line) const {
  if (deps_.log) deps_.log(line);
}

std::vector<WindowId>& ParlaneMultiWindowManager::windowsOf(WindowType type) {
  switch (type) {
    case WindowType::RemoteDesktop: return remoteWindowIds;
    case WindowType::FileTransfer: return fileTransferWindowIds;
    case WindowType::ViewCamera: return cameraWindowIds;
    case WindowType::PortForward: return portForwardWindowIds;
    case WindowType::Terminal: return terminalWindowIds;
    case WindowType::Main:
      main_list_ = {kMainWindowId};
      return main_list_;
    case WindowType::Unknown: break;
  }
  unknown_list_.clear();
  return unknown_list_;
}

std::vector<WindowId> ParlaneMultiWindowManager::_findWindowsByType(WindowType type) { return windowsOf(type); }

void ParlaneMultiWindowManager::clearWindowType(WindowType type) {
  if (type == WindowType::Main || type == WindowType::Unknown) return;
  windowsOf(type).clear();
}

Task<Reply> ParlaneMultiWindowManager::invoke(WindowId id, std::string method, Value arguments) {
  co_return co_await deps_.windows->invokeMethod(id, std::move(method), std::move(arguments));
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::call(WindowType type, std::string method, Value arguments) {
  const std::vector<WindowId> list = _findWindowsByType(type);
  if (list.empty()) co_return MultiWindowCallResult{};
  WindowId target = list.front();
  for (WindowId id : list) {
    if (shownWindowIds.count(id) != 0) {
      target = id;
      break;
    }
  }
  const Reply reply = co_await invoke(target, std::move(method), std::move(arguments));
  co_return MultiWindowCallResult{target, result_of(reply)};
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::newSession(WindowType type, std::string methodName,
                                                                  std::string remoteId,
                                                                  std::vector<WindowId>& windows,
                                                                  SessionLaunch launch) {
  const std::string json = session_launch_json(launch);
  const bool openInTabs = type == WindowType::RemoteDesktop ? (!deps_.open_in_tabs || deps_.open_in_tabs()) : true;
  if (windows.size() > 1 || !openInTabs) {
    const std::vector<WindowId> probed = windows;
    for (WindowId id : probed) {
      const Reply reply = co_await invoke(id, "active_session", Value(remoteId));
      if (answered_true(reply)) co_return MultiWindowCallResult{id, Value()};
    }
  }
  co_return co_await _newSession(openInTabs, type, std::move(methodName), std::move(remoteId), windows, json);
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::_newSession(bool openInTabs, WindowType type,
                                                                   std::string methodName, std::string remoteId,
                                                                   std::vector<WindowId>& windows, std::string msg,
                                                                   ScreenRectArg screenRect) {
  bool withScreenRect = false;
  if (openInTabs) {
    if (!windows.empty()) co_return co_await call(type, std::move(methodName), Value(msg));
  } else {
    if (!hiddenWindowIds.empty()) {
      const std::vector<WindowId> candidates = windows;
      for (WindowId id : candidates) {
        if (hiddenWindowIds.count(id) == 0) continue;
        if (!screenRect && deps_.restore_position) co_await deps_.restore_position(type, id, remoteId);
        co_await invoke(id, methodName, Value(msg));
        // The remote window shows itself once its session starts.
        if (methodName != "new_remote_desktop") {
          if (auto controller = deps_.windows->controller(id)) controller->show();
        }
        co_await registerActiveWindow(id);
        co_return MultiWindowCallResult{id, Value()};
      }
    }
    withScreenRect = screenRect.has_value();
  }
  const WindowId id = co_await newSessionWindow(type, std::move(remoteId), std::move(msg), windows, withScreenRect);
  co_return MultiWindowCallResult{id, Value()};
}

Task<WindowId> ParlaneMultiWindowManager::newSessionWindow(WindowType type, std::string remoteId, std::string msg,
                                                          std::vector<WindowId>& windows, bool withScreenRect) {
  const std::optional<WindowId> created = co_await deps_.windows->createWindow(msg);
  if (!created) {
    log("Failed to create a window of " + std::string(windowTypeName(type)));
    co_return -1;
  }
  const WindowId id = *created;
  std::unique_ptr<WindowHandle> controller = deps_.windows->controller(id);
  if (controller) {
    if (!withScreenRect) {
      const double step = 20.0 * static_cast<double>(id);
      controller->setFrame(WindowFrame{0, 0, 1280 + step, 720 + step});
      controller->center();
    }
    if (deps_.window_name_with_id) controller->setTitle(deps_.window_name_with_id(remoteId, type));
  }
  // Shown right after this step, not awaited.
  MultiWindowService* service = deps_.windows;
  deps_.scheduler->post([service, id] {
    if (auto later = service->controller(id)) later->show();
  });
  // Registered as shown before the id joins its kind's list (the registration's first step runs now).
  background_.add(registerActiveWindow(id));
  windows.push_back(id);
  co_return id;
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::newRemoteDesktop(std::string remoteId,
                                                                        std::optional<std::string> password,
                                                                        std::optional<bool> isSharedPassword,
                                                                        std::optional<std::string> switchUuid,
                                                                        std::optional<bool> forceRelay) {
  SessionLaunch launch;
  launch.type = WindowType::RemoteDesktop;
  launch.id = remoteId;
  launch.password = std::move(password);
  launch.forceRelay = forceRelay;
  launch.switchUuid = std::move(switchUuid);
  launch.isSharedPassword = isSharedPassword;
  co_return co_await newSession(WindowType::RemoteDesktop, "new_remote_desktop", std::move(remoteId), remoteWindowIds,
                                std::move(launch));
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::newFileTransfer(std::string remoteId,
                                                                       std::optional<std::string> password,
                                                                       std::optional<bool> isSharedPassword,
                                                                       std::optional<bool> forceRelay,
                                                                       std::optional<std::string> connToken) {
  SessionLaunch launch;
  launch.type = WindowType::FileTransfer;
  launch.id = remoteId;
  launch.password = std::move(password);
  launch.forceRelay = forceRelay;
  launch.isSharedPassword = isSharedPassword;
  launch.connToken = std::move(connToken);
  co_return co_await newSession(WindowType::FileTransfer, "new_file_transfer", std::move(remoteId),
                                fileTransferWindowIds, std::move(launch));
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::newViewCamera(std::string remoteId,
                                                                     std::optional<std::string> password,
                                                                     std::optional<bool> isSharedPassword,
                                                                     std::optional<bool> forceRelay,
                                                                     std::optional<std::string> connToken) {
  SessionLaunch launch;
  launch.type = WindowType::ViewCamera;
  launch.id = remoteId;
  launch.password = std::move(password);
  launch.forceRelay = forceRelay;
  launch.isSharedPassword = isSharedPassword;
  launch.connToken = std::move(connToken);
  co_return co_await newSession(WindowType::ViewCamera, "new_view_camera", std::move(remoteId), cameraWindowIds,
                                std::move(launch));
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::newPortForward(std::string remoteId, bool isRDP,
                                                                      std::optional<std::string> password,
                                                                      std::optional<bool> isSharedPassword,
                                                                      std::optional<bool> forceRelay,
                                                                      std::optional<std::string> connToken) {
  SessionLaunch launch;
  launch.type = WindowType::PortForward;
  launch.id = remoteId;
  launch.password = std::move(password);
  launch.forceRelay = forceRelay;
  launch.isRDP = isRDP;
  launch.isSharedPassword = isSharedPassword;
  launch.connToken = std::move(connToken);
  co_return co_await newSession(WindowType::PortForward, "new_port_forward", std::move(remoteId),
                                portForwardWindowIds, std::move(launch));
}

Task<MultiWindowCallResult> ParlaneMultiWindowManager::newTerminal(std::string remoteId,
                                                                   std::optional<std::string> password,
                                                                   std::optional<bool> isSharedPassword,
                                                                   std::optional<bool> forceRelay,
                                                                   std::optional<std::string> connToken) {
  const std::vector<WindowId> probed = terminalWindowIds;
  for (auto it = probed.rbegin(); it != probed.rend(); ++it) {
    const Reply reply = co_await invoke(*it, "active_session", Value(remoteId));
    if (answered_true(reply)) co_return MultiWindowCallResult{*it, Value()};
  }
  const std::string json = terminal_launch_json(remoteId, password, isSharedPassword, forceRelay, connToken);
  const WindowId id = co_await newSessionWindow(WindowType::Terminal, remoteId, json, terminalWindowIds, false);
  co_return MultiWindowCallResult{id, Value()};
}

Task<void> ParlaneMultiWindowManager::registerActiveWindow(WindowId windowId) {
  shownWindowIds.insert(windowId);
  hiddenWindowIds.erase(windowId);
  co_await _notifyActiveWindow();
}

Task<void> ParlaneMultiWindowManager::unregisterActiveWindow(WindowId windowId) {
  shownWindowIds.erase(windowId);
  if (windowId != kMainWindowId) hiddenWindowIds.insert(windowId);
  co_await _notifyActiveWindow();
}

Task<void> ParlaneMultiWindowManager::_notifyActiveWindow() {
  const auto observers = activeWindowObservers;
  for (const auto& observer : observers) co_await observer();
}

Task<void> ParlaneMultiWindowManager::closeAllSubWindows() {
  std::vector<Task<void>> closing;
  for (WindowType type : kAllWindowTypes) closing.push_back(_closeWindows(type));
  for (Task<void>& task : closing) co_await task;
}

Task<void> ParlaneMultiWindowManager::_closeWindows(WindowType type) {
  if (type == WindowType::Main) co_return;
  const std::vector<WindowId> ids = _findWindowsByType(type);
  if (ids.empty()) co_return;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const WindowId id = ids[i];
    // Of the terminal windows only the last one keeps its place for the next terminal.
    if (type != WindowType::Terminal || i + 1 == ids.size()) {
      log("closing multi window, type: " + std::string(windowTypeName(type)) + " id: " + std::to_string(id));
      if (deps_.save_position) {
        bridge::CoreResult<void> saved = co_await deps_.save_position(type, id);
        if (!saved) log("Failed to save window position of " + std::to_string(id) + ", " + saved.error().message);
      }
    }
    std::unique_ptr<WindowHandle> controller = deps_.windows->controller(id);
    if (!controller) {
      log("Failed to close window " + std::to_string(id) + ", it does not exist");
      co_return;
    }
    controller->setPreventClose(false);
    controller->close();
    shownWindowIds.erase(id);
  }
  clearWindowType(type);
}

void ParlaneMultiWindowManager::setMethodHandler(MultiWindowService::Handler handler) {
  auto refresh = deps_.refresh_display_preference;
  deps_.windows->setMethodHandler(
      [handler = std::move(handler), refresh](std::string method, Value arguments, WindowId from) -> Task<Value> {
        if (method == "allow-display-wakelock") {
          if (refresh) refresh();
          co_return Value();
        }
        if (!handler) co_return Value();
        co_return co_await handler(std::move(method), std::move(arguments), from);
      });
}

Task<void> ParlaneMultiWindowManager::moveTabToNewWindow(WindowId windowId, std::string peerId, std::string sessionId,
                                                         WindowType windowType) {
  const std::string json = moved_tab_json(windowType, peerId, windowId, sessionId);
  if (windowType == WindowType::RemoteDesktop) {
    co_await _newSession(false, WindowType::RemoteDesktop, "new_remote_desktop", peerId, remoteWindowIds, json);
  } else if (windowType == WindowType::ViewCamera) {
    co_await _newSession(false, WindowType::ViewCamera, "new_view_camera", peerId, cameraWindowIds, json);
  }
}

Task<void> ParlaneMultiWindowManager::openMonitorSession(WindowId windowId, std::string peerId, std::int64_t display,
                                                         std::int64_t displayCount, ScreenRectArg screenRect,
                                                         std::int64_t windowType) {
  const bool camera = windowType == static_cast<std::int64_t>(WindowType::ViewCamera);
  const WindowType kind = camera ? WindowType::ViewCamera : WindowType::RemoteDesktop;
  std::vector<WindowId>& list = camera ? cameraWindowIds : remoteWindowIds;
  if (list.size() > 1) {
    const std::vector<WindowId> probed = list;
    const std::string probe = display_probe_json(peerId, display);
    for (WindowId id : probed) {
      const Reply reply = co_await invoke(id, "active_display_session", Value(probe));
      if (answered_true(reply)) co_return;
    }
  }
  const std::string json = monitor_json(windowType, peerId, windowId, display, displayCount, screenRect);
  co_await _newSession(false, kind, camera ? "new_view_camera" : "new_remote_desktop", peerId, list, json, screenRect);
}

Task<std::vector<std::string>> ParlaneMultiWindowManager::getOtherRemoteWindowCoords(WindowId windowId) {
  std::vector<std::string> out;
  const std::vector<WindowId> ids = remoteWindowIds;
  for (WindowId id : ids) {
    if (id == windowId || shownWindowIds.count(id) == 0) continue;
    const Reply reply = co_await invoke(id, "remote_window_coords", Value(""));
    if (const std::string* text = reply.is_success() ? reply.value().as_string() : nullptr) out.push_back(*text);
  }
  co_return out;
}

Task<std::vector<std::string>> ParlaneMultiWindowManager::getOtherRemoteWindowCoordsFromMain() {
  std::vector<std::string> out;
  const std::optional<WindowId> own = deps_.own_window_id ? deps_.own_window_id() : std::nullopt;
  const std::string own_text = own ? std::to_string(*own) : std::string();
  const Reply reply = co_await invoke(kMainWindowId, "remote_window_coords", Value(own_text));
  const std::string* text = reply.is_success() ? reply.value().as_string() : nullptr;
  if (text == nullptr) co_return out;
  auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) co_return out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  co_return out;
}

Task<bool> ParlaneMultiWindowManager::velmoraShowConnection(std::string peerId) {
  const std::vector<WindowId> ids = remoteWindowIds;
  for (WindowId id : ids) {
    std::optional<Reply> reply =
        co_await runtime::with_timeout(*deps_.scheduler, invoke(id, "active_session", Value(peerId)), kProductCallLimit);
    if (reply && answered_true(*reply)) co_return true;
  }
  co_return false;
}

Task<void> ParlaneMultiWindowManager::askConnectionStates(WindowId id) {
  std::optional<Reply> reply = co_await runtime::with_timeout(
      *deps_.scheduler, invoke(id, "velmora_connection_states", Value()), kProductCallLimit);
  if (!reply) co_return;
  std::optional<std::map<std::string, std::string>> states = states_of(*reply);
  if (!states) co_return;
  // Stored as it arrives: the cache keeps the order in which windows first answered.
  auto entry = std::find_if(connectionStateCache.begin(), connectionStateCache.end(),
                            [&](const auto& e) { return e.first == id; });
  if (entry == connectionStateCache.end()) {
    connectionStateCache.emplace_back(id, std::move(*states));
  } else {
    entry->second = std::move(*states);
  }
}

Task<std::map<std::string, std::string>> ParlaneMultiWindowManager::velmoraConnectionStates() {
  const std::vector<WindowId> ids = remoteWindowIds;
  std::erase_if(connectionStateCache, [&](const auto& entry) {
    return std::find(ids.begin(), ids.end(), entry.first) == ids.end();
  });
  std::vector<Task<void>> asked;
  for (WindowId id : ids) asked.push_back(askConnectionStates(id));
  for (Task<void>& answer : asked) co_await answer;
  std::map<std::string, std::string> merged;
  for (const auto& [id, states] : connectionStateCache) {
    for (const auto& [peer, state] : states) merged[peer] = state;
  }
  co_return merged;
}

}  // namespace velmora::ui::utils
