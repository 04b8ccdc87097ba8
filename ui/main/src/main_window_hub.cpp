#include "velmora/ui/main/main_window_hub.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmora/platform/ui_engine/window_size.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/main/window_shell.hpp"
#include "velmora/ui/models/velmora_preparation.hpp"
#include "velmora/ui/utils/secret_redaction.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

using runtime::Task;
using runtime::Value;
using utils::WindowId;
using utils::WindowType;

namespace {

std::optional<std::int64_t> decimal(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> optional_bool(const Value& map, const char* key) {
  const Value* entry = map.find(key);
  return entry && entry->is_bool() ? std::optional<bool>(*entry->as_bool()) : std::nullopt;
}
std::optional<std::string> optional_text(const Value& map, const char* key) {
  const Value* entry = map.find(key);
  return entry && entry->is_string() ? std::optional<std::string>(*entry->as_string()) : std::nullopt;
}

std::string set_text(const std::set<WindowId>& ids) {
  std::string out = "{";
  for (auto it = ids.begin(); it != ids.end(); ++it) out += (it == ids.begin() ? "" : ", ") + std::to_string(*it);
  return out + "}";
}

std::string screen_list_json(const std::vector<ui_engine::ScreenDescription>& screens) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto edges = [](const QRect& r) {
    return nlohmann::ordered_json{{"l", double(r.x())}, {"t", double(r.y())}, {"r", double(r.x() + r.width())},
                                  {"b", double(r.y() + r.height())}};
  };
  for (const auto& screen : screens) {
    nlohmann::ordered_json item;
    item["frame"] = edges(screen.frame);
    item["visibleFrame"] = edges(screen.visible_frame);
    item["scaleFactor"] = screen.scale_factor;
    list.push_back(item);
  }
  return list.dump();
}

}  // namespace

MainWindowHub::MainWindowHub(Launcher& launcher) : launcher_(launcher) {
  WindowShell& shell = launcher_.shell();
  tasks_.add(poll_forever());
  shell.manager.activeWindowObservers.push_back([this] { return onActiveWindowChanged(); });
  shell.manager.setMethodHandler([this](std::string method, Value arguments, WindowId from) {
    return handle(std::move(method), std::move(arguments), from);
  });
  links_ = shell.connect.listenLinks(/*handleByUi=*/true);
}

MainWindowHub::~MainWindowHub() {
  // The window's engine may be going already: only the shell (which outlives the hub) is touched. The handler the
  // plug-in keeps answers nothing once the shell's service is gone.
  launcher_.shell().manager.activeWindowObservers.clear();
}

void MainWindowHub::log(const std::string& line) const { launcher_.write_log(line); }

Task<void> MainWindowHub::poll_forever() {
  while (true) {
    co_await poll();
    co_await runtime::sleep_for(launcher_.view().scheduler(), kPollInterval);
  }
}

Task<void> MainWindowHub::poll() {
  bridge::ParlaneImpl* impl = launcher_.bind();
  if (impl == nullptr) co_return;
  bool changed = false;
  auto error = co_await impl->mainGetError();
  if (error && *error != coreError) {
    coreError = *error;
    changed = true;
  }
  auto stopped = co_await launcher_.common().mainGetBoolOption("stop-service");
  if (stopped && *stopped != serviceStopped.get()) {
    serviceStopped.set(*stopped);
    changed = true;
  }
  impl = launcher_.bind();
  if (impl == nullptr) co_return;
  if (screenRecordingCheckPending && impl->mainIsCanScreenRecording(false).value_or(false)) {
    screenRecordingCheckPending = false;
    changed = true;
  }
  if (accessibilityCheckPending && impl->mainIsProcessTrusted(false).value_or(false)) {
    accessibilityCheckPending = false;
    changed = true;
  }
  if (inputMonitoringCheckPending && impl->mainIsCanInputMonitoring(false).value_or(false)) {
    inputMonitoringCheckPending = false;
    changed = true;
  }
  if (changed) ++rebuilds;
}

Task<void> MainWindowHub::start_service(bool start) {
  bridge::ParlaneImpl* impl = launcher_.bind();
  if (impl == nullptr) co_return;
  if (impl->mainIsInstalled().value_or(false)) {
    auto allowed = co_await launcher_.common().callMainCheckSuperUserPermission();
    if (!allowed || !*allowed) co_return;
  }
  tasks_.add([](Launcher* l, bool on) -> Task<void> {
    (void)co_await l->common().mainSetBoolOption("stop-service", !on);
  }(&launcher_, start));
}

Task<Value> MainWindowHub::handle(std::string method, Value arguments, WindowId from) {
  WindowShell& shell = launcher_.shell();
  if (method != "bump_mouse") {
    log("[Main] call " + method + " with args " + utils::loggable(arguments) + " from window " + std::to_string(from));
  }
  if (method == "main_window_on_top") {
    co_await shell.geometry.windowOnTop(std::nullopt);
  } else if (method == "refresh_current_user") {
    launcher_.neighbours().userModelRefreshCurrentUser();
  } else if (method == "get_screen_list") {
    auto plugin = ui_engine::find_plugin<ui_engine::WindowSizePlugin>(launcher_.view().ui(), ui_engine::PluginKind::kWindowSize);
    co_return Value(screen_list_json(plugin ? plugin->screens() : std::vector<ui_engine::ScreenDescription>()));
  } else if (method == "rebuild") {
    shell.geometry.reloadCurrentWindow();
  } else if (method == "show" || method == "hide") {
    const std::int64_t id = arguments.int_at("id", -1);
    if (id >= 0) {
      if (method == "show") {
        co_await shell.manager.registerActiveWindow(id);
      } else {
        co_await shell.manager.unregisterActiveWindow(id);
      }
    }
  } else if (method == "connect") {
    const std::string id = arguments.string_at("id", "");
    co_await shell.connect.connectMainDesktop(
        id, optional_bool(arguments, "forceRelay"), arguments.bool_at("isFileTransfer", false),
        arguments.bool_at("isRDP", false), arguments.bool_at("isTcpTunneling", false),
        arguments.bool_at("isTerminal", false), arguments.bool_at("isViewCamera", false),
        optional_text(arguments, "password"), std::nullopt, optional_text(arguments, "connToken"));
  } else if (method == "bump_mouse") {
    const bool moved = co_await launcher_.host().bumpMouse(arguments.int_at("dx", 0), arguments.int_at("dy", 0));
    co_return Value(moved);
  } else if (method == "move_tab_to_new_window") {
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    std::vector<std::string> parts;
    std::stringstream split(text);
    for (std::string part; std::getline(split, part, ',');) parts.push_back(part);
    const std::optional<std::int64_t> window = parts.empty() ? std::nullopt : decimal(parts[0]);
    const std::optional<WindowType> kind = parts.size() >= 4 ? utils::windowTypeFromName(parts[3]) : std::nullopt;
    if (!window) log("Failed to parse window id '" + text + "': not a decimal integer");
    if (!kind) log("Failed to parse window type '" + text + "': no window type of that name");
    if (window && kind && parts.size() >= 4) co_await shell.manager.moveTabToNewWindow(*window, parts[1], parts[2], *kind);
  } else if (method == "open_monitor_session") {
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_object() && request.value("window_id", nlohmann::json()).is_number_integer() &&
        request.value("peer_id", nlohmann::json()).is_string() &&
        request.value("display", nlohmann::json()).is_number_integer() &&
        request.value("display_count", nlohmann::json()).is_number_integer() &&
        request.value("window_type", nlohmann::json()).is_number_integer()) {
      std::optional<utils::ScreenRect> rect;
      if (auto r = request.value("screen_rect", nlohmann::json()); r.is_object() && r.value("l", nlohmann::json()).is_number() &&
          r.value("t", nlohmann::json()).is_number() && r.value("r", nlohmann::json()).is_number() &&
          r.value("b", nlohmann::json()).is_number()) {
        rect = utils::ScreenRect{r["l"].get<double>(), r["t"].get<double>(), r["r"].get<double>(), r["b"].get<double>()};
      }
      co_await shell.manager.openMonitorSession(request["window_id"].get<std::int64_t>(),
                                                request["peer_id"].get<std::string>(),
                                                request["display"].get<std::int64_t>(),
                                                request["display_count"].get<std::int64_t>(), rect,
                                                request["window_type"].get<std::int64_t>());
    } else {
      log("Failed to parse open_monitor_session: " + text);
    }
  } else if (method == "remote_window_coords") {
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    if (const std::optional<std::int64_t> id = decimal(text)) {
      const std::vector<std::string> coords = co_await shell.manager.getOtherRemoteWindowCoords(*id);
      co_return Value(nlohmann::json(coords).dump());
    }
  }
  co_return Value();
}

Task<void> MainWindowHub::onActiveWindowChanged() {
  WindowShell& shell = launcher_.shell();
  log("[MultiWindowHandler] active window changed: " + set_text(shell.manager.shownWindowIds));
  if (!shell.manager.shownWindowIds.empty()) co_return;
  const bool product = launcher_.common().isProduct();
  if (product) {
    if (closing_) co_return;
    closing_ = true;
  }
  co_await shell.manager.closeAllSubWindows();
  log("Start closing Parlane...");
  std::unique_ptr<utils::WindowHandle> main_window = utils::own_window_handle([this] { return launcher_.windowManager(); });
  if (product) {
    // The readiness checklist stops (and waits for what it still runs) before the core's event stream does.
    runtime::Task<void> prepared = models::VelmoraPreparation::shutdownIfInitialized(launcher_.view().ui().registry());
    co_await prepared;
    if (bridge::ParlaneImpl* impl = launcher_.bind()) (void)co_await impl->stopGlobalEventStream("main");
    main_window->setPreventClose(false);
    launcher_.host().terminate();
    co_return;
  }
  main_window->setPreventClose(false);
  main_window->close();
  tasks_.add(terminate_repeatedly());
}

Task<void> MainWindowHub::terminate_repeatedly() {
  while (true) {
    launcher_.host().terminate();
    co_await runtime::sleep_for(launcher_.view().scheduler(), kTerminateRepeat);
  }
}

}  // namespace velmora::ui::main
