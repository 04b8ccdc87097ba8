#include "velmora/ui/utils/window_geometry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmora/base/float_text.hpp"

namespace velmora::ui::utils {

using runtime::Reply;
using runtime::Task;
using runtime::Value;

namespace {

std::string number_text(double value) { return velmora::format_float(value, velmora::FloatForm::Compact); }

std::string offset_text(const std::optional<WindowOffset>& offset) {
  if (!offset) return "null/null";
  return number_text(offset->left) + "/" + number_text(offset->top);
}

bool session_kind_with_peers(WindowType type) {
  return type == WindowType::RemoteDesktop || type == WindowType::ViewCamera;
}

Value show_argument(WindowId id) { return Value::map({{"id", Value(id)}}); }

std::optional<double> number_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const double* real = value->as_double()) return *real;
  if (const std::int64_t* integer = value->as_int()) return static_cast<double>(*integer);
  return std::nullopt;
}

}  // namespace

bool isSubWindowKind(WindowType type) { return type != WindowType::Main; }

WindowSize adjustRestoreWindowSize(std::optional<double> width, std::optional<double> height) {
  auto fix = [](std::optional<double> value, double fallback) {
    const double v = value.value_or(fallback);
    // NaN fails both comparisons of a valid size, so it takes the default too.
    return (v >= 1 && v <= kMaxWindowDimension) ? v : fallback;
  };
  return WindowSize{fix(width, kDefaultWindowWidth), fix(height, kDefaultWindowHeight)};
}

std::optional<WindowOffset> adjustRestoreWindowOffset(std::optional<double> left, std::optional<double> top,
                                                      WindowSize size, const std::vector<ScreenInfo>& screens) {
  if (!left || !top) return std::nullopt;
  const double l = *left;
  const double t = *top;
  if (!screens.empty()) {
    for (const ScreenInfo& screen : screens) {
      const ScreenRect& area = screen.visibleFrame;
      const double width = std::min(l + size.width, area.right) - std::max(l, area.left);
      const double height = std::min(t + size.height, area.bottom) - std::max(t, area.top);
      if (width >= 10 && height >= 10) return WindowOffset{l, t};
    }
    return std::nullopt;
  }
  if (!(l + 10 <= 3840) || !(t + 10 <= 3840) || !(l + size.width - 10 >= 0) || !(t >= 0)) return std::nullopt;
  return WindowOffset{l, t};
}

WindowSize getIncomingOnlyHomeSize() { return WindowSize{280 + 2, 300 + 38}; }
WindowSize getIncomingOnlySettingsSize() { return WindowSize{768, 600}; }

WindowGeometry::WindowGeometry(Deps deps) : deps_(std::move(deps)) {}

WindowGeometry::~WindowGeometry() = default;

void WindowGeometry::log(const std::string& line) const {
  if (deps_.log) deps_.log(line);
}

bool WindowGeometry::incomingOnly() {
  bridge::ParlaneImpl* impl = deps_.impl();
  return impl != nullptr && impl->isIncomingOnly().value_or(false);
}

bool WindowGeometry::outgoingOnly() {
  bridge::ParlaneImpl* impl = deps_.impl();
  return impl != nullptr && impl->isOutgoingOnly().value_or(false);
}

std::string WindowGeometry::windowFramePrefix() {
  if (incomingOnly()) return "wm_incoming_";
  if (outgoingOnly()) return "wm_outgoing_";
  return "wm_";
}

std::string WindowGeometry::storageKey(WindowType type) { return windowFramePrefix() + std::string(windowTypeName(type)); }

std::optional<LastWindowPosition> WindowGeometry::readKindRecord(WindowType type) {
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl == nullptr) return std::nullopt;
  const std::string text = impl->getLocalUiOption(storageKey(type)).value_or(std::string());
  return LastWindowPosition::loadFromString(text, deps_.log);
}

std::unique_ptr<WindowHandle> WindowGeometry::thisWindow() {
  const std::optional<WindowId> own = deps_.globals().currentWindowId;
  if (own) return deps_.manager->windows().controller(*own);
  return deps_.own_window ? deps_.own_window() : nullptr;
}

void WindowGeometry::later(std::chrono::milliseconds delay, std::function<Task<void>()> action) {
  std::erase_if(delayed_, [](const runtime::ScopedTimer& timer) { return !timer.pending(); });
  // The callable (and its captures) lives in the task's frame until the task ends.
  delayed_.emplace_back(deps_.scheduler->post_after(delay, [this, action = std::move(action)] {
    background_.add(runtime::detail::run_keeping(action));
  }));
}

Task<bridge::CoreResult<void>> WindowGeometry::saveWindowPosition(WindowType type, std::optional<WindowId> windowId, bool flush) {
  if (isSubWindowKind(type) && !windowId) {
    log("Error: windowId cannot be null when saving positions for sub window");
    co_return {};
  }
  const bool isFullscreen = deps_.state->fullscreen.get();
  bool isMaximized = false;
  std::unique_ptr<WindowHandle> window =
      isSubWindowKind(type) ? deps_.manager->windows().controller(*windowId) : (deps_.own_window ? deps_.own_window() : nullptr);
  if (isSubWindowKind(type)) {
    isMaximized = window && window->isMaximized();
  } else {
    isMaximized = !incomingOnly() && window && window->isMaximized();
  }
  LastWindowPosition record;
  if (isFullscreen || isMaximized) {
    // The frame now is the screen's, not the one to come back to.
    if (std::optional<LastWindowPosition> stored = readKindRecord(type)) {
      if (stored->offsetWidth && stored->offsetHeight) {
        record.offsetWidth = stored->offsetWidth;
        record.offsetHeight = stored->offsetHeight;
      }
      if (stored->width && stored->height) {
        record.width = stored->width;
        record.height = stored->height;
      }
    }
  } else {
    std::optional<WindowFrame> frame = window ? window->frame() : std::nullopt;
    if (!frame) {
      if (isSubWindowKind(type)) log("Failed to get frame of window " + std::to_string(*windowId) + ", it may be hidden");
      co_return {};
    }
    record.width = frame->width;
    record.height = frame->height;
    record.offsetWidth = frame->left;
    record.offsetHeight = frame->top;
  }
  record.isMaximized = isMaximized;
  record.isFullscreen = isFullscreen;

  const bool changed = !last_saved_ || *last_saved_ != record;
  const bool running = debounce_.pending();
  if (!changed && !running) co_return {};
  last_saved_ = record;
  if (flush) {
    debounce_.cancel();
    co_return co_await _saveWindowPositionActual(type, windowId);
  }
  if (changed) {
    debounce_ = runtime::ScopedTimer(deps_.scheduler->post_after(kSaveDebounce, [this, type, windowId] {
      background_.add([](WindowGeometry* self, WindowType kind, std::optional<WindowId> id) -> Task<void> {
        (void)co_await self->_saveWindowPositionActual(kind, id);
      }(this, type, windowId));
    }));
  }
  co_return {};
}

Task<bridge::CoreResult<void>> WindowGeometry::_saveWindowPositionActual(WindowType type, std::optional<WindowId> windowId) {
  if (!last_saved_) co_return {};
  const LastWindowPosition record = *last_saved_;
  log("Saving frame: " + (windowId ? std::to_string(*windowId) : std::string("null")) + ": " +
      position_field_text(record.width) + "/" + position_field_text(record.height) +
      ", offset:" + position_field_text(record.offsetWidth) + "/" + position_field_text(record.offsetHeight) +
      ", isMaximized:" + position_field_text(record.isMaximized) +
      ", isFullscreen:" + position_field_text(record.isFullscreen));
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl == nullptr) co_return {};
  const std::string key = storageKey(type);
  auto stored = co_await impl->setLocalUiOption(key, record.toString());
  if (!stored) log("Failed to store the window position: " + stored.error().message);
  if (session_kind_with_peers(type) && windowId) co_await _saveSessionWindowPosition(type, *windowId, record);
  if (!stored) co_return velmora::err(std::move(stored).error());
  co_return {};
}

Task<void> WindowGeometry::_saveSessionWindowPosition(WindowType type, WindowId windowId,
                                                      const LastWindowPosition& written) {
  const Reply reply = co_await deps_.manager->windows().invokeMethod(windowId, "get_remote_list", Value());
  const std::string* list = reply.is_success() ? reply.value().as_string() : nullptr;
  if (list == nullptr) co_return;
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl == nullptr) co_return;
  const std::string key = storageKey(type);
  const bool plain = !written.isMaximized.value_or(false) && !written.isFullscreen.value_or(false);
  std::stringstream peers(*list);
  std::string peer;
  while (std::getline(peers, peer, ',')) {
    if (peer.empty()) continue;
    if (plain) {
      (void)impl->mainSetPeerUiOptionSync(peer, key, written.toString());
      continue;
    }
    // A peer keeps its own normal frame while its window is maximised or in full screen.
    const std::string own_text = impl->mainGetPeerUiOptionSync(peer, key).value_or(std::string());
    const LastWindowPosition own = LastWindowPosition::loadFromString(own_text, deps_.log).value_or(LastWindowPosition{});
    LastWindowPosition kept;
    kept.width = own.width ? own.width : written.width;
    kept.height = own.height ? own.height : written.height;
    kept.offsetWidth = own.offsetWidth ? own.offsetWidth : written.offsetWidth;
    kept.offsetHeight = own.offsetHeight ? own.offsetHeight : written.offsetHeight;
    kept.isMaximized = written.isMaximized;
    kept.isFullscreen = written.isFullscreen;
    (void)impl->mainSetPeerUiOptionSync(peer, key, kept.toString());
  }
}

Task<bool> WindowGeometry::restoreWindowPosition(WindowType type, std::optional<WindowId> windowId,
                                                 std::optional<std::string> peerId,
                                                 std::optional<std::int64_t> display) {
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl == nullptr) co_return false;
  if (!impl->mainGetEnv(kDisableRestoreVariable).value_or(std::string()).empty()) co_return false;
  if (isSubWindowKind(type) && !windowId) {
    log("Error: windowId cannot be null when saving positions for sub window");
    co_return false;
  }
  std::optional<LastWindowPosition> record;
  bool from_peer = false;
  if (session_kind_with_peers(type) && windowId && peerId) {
    const std::string text = impl->mainGetPeerUiOptionSync(*peerId, storageKey(type)).value_or(std::string());
    if (!text.empty()) {
      record = LastWindowPosition::loadFromString(text, deps_.log);
      from_peer = record.has_value();
    }
  }
  if (!record) record = readKindRecord(type);
  if (!record) {
    log("No window position saved, trying to center the window.");
    co_return false;
  }
  if (session_kind_with_peers(type)) {
    // Windows of one kind (and displays of one peer) opened from the kind's record cascade instead of stacking.
    auto shift = [&](double by) {
      if (record->offsetWidth) *record->offsetWidth += by;
      if (record->offsetHeight) *record->offsetHeight += by;
    };
    if (!from_peer && windowId) shift(static_cast<double>(*windowId) * kNewWindowOffset);
    if (display) shift(static_cast<double>(*display) * kNewWindowOffset);
  }
  const WindowSize size = adjustRestoreWindowSize(record->width, record->height);
  const std::vector<ScreenInfo> screens = deps_.screens ? deps_.screens->screens() : std::vector<ScreenInfo>();
  const std::optional<WindowOffset> offset = adjustRestoreWindowOffset(record->offsetWidth, record->offsetHeight, size, screens);
  const bool isMaximized = record->isMaximized.value_or(false);
  const bool isFullscreen = record->isFullscreen.value_or(false);
  log("restore lpos: " + number_text(size.width) + "/" + number_text(size.height) + ", offset:" + offset_text(offset) +
      ", isMaximized: " + (isMaximized ? "true" : "false") + ", isFullscreen: " + (isFullscreen ? "true" : "false"));

  if (isSubWindowKind(type)) {
    const WindowId id = *windowId;
    std::unique_ptr<WindowHandle> window = deps_.manager->windows().controller(id);
    auto apply_frame = [&] {
      if (!window) return;
      if (offset) {
        window->setFrame(WindowFrame{offset->left, offset->top, size.width, size.height});
      } else {
        // Without a place on a screen the window is centred at the size it was made with.
        window->center();
      }
    };
    if (isFullscreen) {
      later(kStateDelay, [this, id]() -> Task<void> {
        if (deps_.globals().currentWindowId == id) {
          deps_.state->setFullscreen(true);
        } else {
          co_await deps_.manager->windows().invokeMethod(id, "set_fullscreen", Value("true"));
        }
      });
    } else if (isMaximized) {
      apply_frame();
      later(kStateDelay, [this, id]() -> Task<void> {
        if (auto w = deps_.manager->windows().controller(id)) w->maximize();
        co_return;
      });
    } else {
      apply_frame();
    }
    co_return true;
  }

  std::unique_ptr<WindowHandle> window = deps_.own_window ? deps_.own_window() : nullptr;
  if (!window) co_return false;
  auto apply_position = [&] {
    if (offset) {
      window->setPosition(offset->left, offset->top);
    } else {
      window->center();
    }
  };
  if (isMaximized) {
    apply_position();
    if (!incomingOnly() && !outgoingOnly()) window->maximize();
  } else {
    if (!(incomingOnly() && !outgoingOnly())) window->setSize(size.width, size.height);
    apply_position();
  }
  co_return true;
}

std::string WindowGeometry::getWindowName(std::optional<WindowType> overrideType) {
  const std::optional<WindowType> kind = overrideType ? overrideType : deps_.globals().currentWindowType;
  bridge::ParlaneImpl* impl = deps_.impl();
  const std::string name = impl ? impl->mainGetAppNameSync().value_or(std::string()) : std::string();
  if (!kind) return name;
  switch (*kind) {
    case WindowType::FileTransfer: return "File Transfer - " + name;
    case WindowType::ViewCamera: return "View Camera - " + name;
    case WindowType::PortForward: return "Port Forward - " + name;
    case WindowType::RemoteDesktop: return "Remote Desktop - " + name;
    default: return name;
  }
}

std::string WindowGeometry::getWindowNameWithId(const std::string& peerId, std::optional<WindowType> overrideType) {
  const std::string label = deps_.tab_label ? deps_.tab_label(peerId) : peerId;
  return label + " - " + getWindowName(overrideType);
}

Task<void> WindowGeometry::windowOnTop(std::optional<WindowId> windowId) {
  log("Bring window '" + (windowId ? std::to_string(*windowId) : std::string("null")) + "' on top");
  if (!windowId) {
    if (std::unique_ptr<WindowHandle> window = deps_.own_window ? deps_.own_window() : nullptr) {
      if (deps_.state->isMinimized || window->isMinimized()) window->restore();
      window->show();
      window->focus();
    }
    co_await deps_.manager->registerActiveWindow(kMainWindowId);
    co_return;
  }
  if (std::unique_ptr<WindowHandle> window = deps_.manager->windows().controller(*windowId)) {
    window->focus();
    window->show();
  }
  background_.add([](ParlaneMultiWindowManager* manager, WindowId id) -> Task<void> {
    co_await manager->windows().invokeMethod(kMainWindowId, "show", show_argument(id));
  }(deps_.manager, *windowId));
}

Task<std::vector<ScreenRect>> WindowGeometry::getScreenRectList() {
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl != nullptr && impl->mainCurrentIsWayland().value_or(false)) co_return co_await getScreenListWayland();
  co_return getScreenListNotWayland();
}

std::vector<ScreenRect> WindowGeometry::getScreenListNotWayland() {
  std::vector<ScreenRect> out;
  bridge::ParlaneImpl* impl = deps_.impl();
  if (impl == nullptr) return out;
  const std::string text = impl->mainGetDisplays().value_or(std::string());
  if (text.empty()) return out;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) {
    log("Failed to parse displays: not a JSON list");
    return out;
  }
  for (const auto& display : json) {
    if (!display.is_object() || !display.value("x", nlohmann::json()).is_number() ||
        !display.value("y", nlohmann::json()).is_number() || !display.value("w", nlohmann::json()).is_number() ||
        !display.value("h", nlohmann::json()).is_number()) {
      log("Failed to parse displays: a display without numbers x, y, w, h");
      return out;
    }
    const double x = display["x"].get<double>(), y = display["y"].get<double>();
    out.push_back(ScreenRect{x, y, x + display["w"].get<double>(), y + display["h"].get<double>()});
  }
  return out;
}

Task<std::vector<ScreenRect>> WindowGeometry::getScreenListWayland() {
  std::vector<ScreenRect> out;
  const WindowGlobals& g = deps_.globals();
  const bool hub = g.currentDesktopType == DesktopType::main || g.currentDesktopType == DesktopType::cm;
  if (hub) {
    if (deps_.screens) {
      for (const ScreenInfo& screen : deps_.screens->screens()) out.push_back(screen.frame);
    }
    co_return out;
  }
  const MultiWindowCallResult answer = co_await deps_.manager->call(WindowType::Main, "get_screen_list", Value(""));
  const std::string* text = answer.result.as_string();
  if (text == nullptr) co_return out;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) {
    log("Failed to parse screenList: not a JSON list");
    co_return out;
  }
  for (const auto& screen : json) {
    const auto frame = screen.is_object() ? screen.value("frame", nlohmann::json()) : nlohmann::json();
    if (!frame.is_object() || !frame.value("l", nlohmann::json()).is_number() ||
        !frame.value("t", nlohmann::json()).is_number() || !frame.value("r", nlohmann::json()).is_number() ||
        !frame.value("b", nlohmann::json()).is_number()) {
      log("Failed to parse screenList: a screen without its frame");
      co_return out;
    }
    out.push_back(ScreenRect{frame["l"].get<double>(), frame["t"].get<double>(), frame["r"].get<double>(),
                             frame["b"].get<double>()});
  }
  co_return out;
}

std::optional<ScreenRect> WindowGeometry::parseParamScreenRect(const Value& map) {
  const Value* rect = map.find("screen_rect");
  if (rect == nullptr || !rect->is_map()) return std::nullopt;
  const auto l = number_of(rect->find("l")), t = number_of(rect->find("t")), r = number_of(rect->find("r")),
             b = number_of(rect->find("b"));
  if (!l || !t || !r || !b) return std::nullopt;
  return ScreenRect{*l, *t, *r, *b};
}

Task<void> WindowGeometry::tryMoveToScreenAndSetFullscreen(std::optional<ScreenRect> screenRect) {
  if (!screenRect) co_return;
  std::unique_ptr<WindowHandle> window = thisWindow();
  if (!window) co_return;
  const WindowFrame target{screenRect->left + 30, screenRect->top + 30, 600, 400};
  if (deps_.state->fullscreen.get()) {
    const std::optional<WindowFrame> now = window->frame();
    if (now && now->left <= target.left && now->top <= target.top && now->width >= 600 && now->height >= 400) co_return;
  }
  window->setFrame(target);
  later(kStateDelay, [this]() -> Task<void> {
    deps_.state->setFullscreen(true);
    co_return;
  });
}

Task<void> WindowGeometry::setNewConnectWindowFrame(WindowId windowId, std::string peerId,
                                                    std::size_t preSessionCount, WindowType windowType,
                                                    std::optional<std::int64_t> display,
                                                    std::optional<ScreenRect> screenRect) {
  if (screenRect) {
    co_await tryMoveToScreenAndSetFullscreen(screenRect);
  } else if (preSessionCount == 0) {
    co_await restoreWindowPosition(windowType, windowId, peerId, display);
  }
}

void WindowGeometry::reloadCurrentWindow() {
  if (!deps_.rebuild_root) {
    log("reload current window failed, global BuildContext does not exist");
    return;
  }
  deps_.rebuild_root();
}

void WindowGeometry::reloadAllWindows() {
  reloadCurrentWindow();
  MultiWindowService& windows = deps_.manager->windows();
  for (WindowId id : windows.subWindowIds()) {
    background_.add([](MultiWindowService* service, WindowId target) -> Task<void> {
      co_await service->invokeMethod(target, "rebuild", Value());
    }(&windows, id));
  }
}

}  // namespace velmora::ui::utils
