#include "velmora_ui/main/window_shell.hpp"

#include <nlohmann/json.hpp>

#include "ui_engine/display_wakelock.hpp"
#include "ui_engine/incoming_links.hpp"
#include "ui_engine/window_size.hpp"
#include "velmora_ui/main/launcher.hpp"

namespace velmora::ui::main {

using ui_engine::find_plugin;
using ui_engine::PluginKind;

namespace {

bool usable_name(const std::string& text) {
  std::string trimmed = text;
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
  if (trimmed.empty() || trimmed.starts_with("vlr-")) return false;
  return std::none_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string desktopTabLabel(bridge::ParlaneImpl* impl, bool product, const std::string& peerId) {
  std::string label = impl ? impl->mainGetPeerOptionSync(peerId, "alias").value_or(std::string()) : std::string();
  std::string host_name;
  std::string remote_name;
  if (impl != nullptr) {
    if (product && peerId.starts_with("vlr-")) {
      const auto state = nlohmann::json::parse(impl->mainGetCommonSync("velmora-remote-state").value_or(""), nullptr, false);
      if (state.is_object() && state.value("peers", nlohmann::json()).is_array()) {
        for (const auto& peer : state["peers"]) {
          if (peer.is_object() && peer.value("id", nlohmann::json()) == peerId) {
            remote_name = peer.value("name", nlohmann::json()).is_string() ? peer["name"].get<std::string>() : "";
            break;
          }
        }
      }
    } else {
      const auto peer = nlohmann::json::parse(impl->mainGetPeerSync(peerId).value_or(""), nullptr, false);
      if (peer.is_object() && peer.value("info", nlohmann::json()).is_object() &&
          peer["info"].value("hostname", nlohmann::json()).is_string()) {
        host_name = peer["info"]["hostname"].get<std::string>();
      }
    }
  }
  if (product) {
    for (const std::string* candidate : {&label, &host_name, &remote_name}) {
      if (usable_name(*candidate)) return trimmed(*candidate);
    }
    return peerId.starts_with("vlr-") ? "远程电脑" : peerId;
  }
  if (label.empty()) label = peerId;
  if (!host_name.empty() && lower(label).find(lower(host_name)) == std::string::npos) return label + "@" + host_name;
  return label;
}

namespace {

utils::ParlaneMultiWindowManager::Deps manager_deps(Launcher& l, WindowShell& shell) {
  utils::ParlaneMultiWindowManager::Deps d;
  d.scheduler = &l.view().scheduler();
  d.windows = &shell.service;
  d.open_in_tabs = [&l] { return l.common().mainGetLocalBoolOptionSync("enable-open-new-connections-in-tabs").value_or(true); };
  d.restore_position = [&shell](utils::WindowType type, utils::WindowId id,
                                std::optional<std::string> peer) -> runtime::Task<void> {
    co_await shell.geometry.restoreWindowPosition(type, id, peer);
  };
  d.save_position = [&shell](utils::WindowType type, utils::WindowId id) -> runtime::Task<void> {
    co_await shell.geometry.saveWindowPosition(type, id, /*flush=*/true);
  };
  d.window_name_with_id = [&shell](const std::string& peer, utils::WindowType type) {
    return shell.geometry.getWindowNameWithId(peer, type);
  };
  d.refresh_display_preference = [&shell] { shell.wakelock.refreshDisplayPreference(); };
  d.own_window_id = [&l] { return l.globals().currentWindowId; };
  d.log = [&l](const std::string& line) { l.write_log(line); };
  return d;
}

utils::WindowGeometry::Deps geometry_deps(Launcher& l, WindowShell& shell) {
  utils::WindowGeometry::Deps d;
  d.scheduler = &l.view().scheduler();
  d.impl = [&l] { return l.bind(); };
  d.manager = &shell.manager;
  d.own_window = [&l] { return utils::own_window_handle([&l] { return l.windowManager(); }); };
  d.screens = &shell.screens;
  d.state = &shell.state;
  d.globals = [&l]() -> const utils::WindowGlobals& { return l.globals(); };
  d.tab_label = [&shell](const std::string& peer) { return shell.tabLabel(peer); };
  d.log = [&l](const std::string& line) { l.write_log(line); };
  return d;
}

utils::ConnectHelper::Deps connect_deps(Launcher& l, WindowShell& shell) {
  utils::ConnectHelper::Deps d;
  d.scheduler = &l.view().scheduler();
  d.impl = [&l] { return l.bind(); };
  d.manager = &shell.manager;
  d.geometry = &shell.geometry;
  d.globals = [&l]() -> const utils::WindowGlobals& { return l.globals(); };
  // The product home's pre-check: the core's answer for the id; pairing runs in the product home's dialog, which
  // this window does not have yet, so a connection that needs pairing first does not go on.
  d.prepare_velmora_connection = [&l](std::string id) -> runtime::Task<bool> {
    bridge::ParlaneImpl* impl = l.bind();
    if (impl == nullptr) co_return false;
    auto answer = co_await impl->mainGetCommon("velmora-connection-check:" + id);
    if (!answer) {
      l.write_log("velmora-connection-check failed: " + answer.error().message);
      co_return false;
    }
    if (answer->empty()) co_return true;
    l.write_log("connection to " + id + " not opened: " + *answer);
    co_return false;
  };
  d.links = [&l] { return find_plugin<ui_engine::IncomingLinksPlugin>(l.view().ui(), PluginKind::kIncomingLinks).get(); };
  d.log = [&l](const std::string& line) { l.write_log(line); };
  return d;
}

utils::WakelockManager::Deps wakelock_deps(Launcher& l, WindowShell& shell) {
  utils::WakelockManager::Deps d;
  d.uses_display_preference = [&l] { return common::isMacOS && l.common().isProduct(); };
  d.global_bool_option = [&l](const std::string& key) { return l.common().mainGetBoolOptionSync(key).value_or(false); };
  d.local_bool_option = [&l](const std::string& key) { return l.common().mainGetLocalBoolOptionSync(key).value_or(false); };
  d.keep_awake = [&l](bool on) {
    if (auto plugin = find_plugin<ui_engine::DisplayWakelockPlugin>(l.view().ui(), PluginKind::kDisplayWakelock)) {
      plugin->set_enabled(on);
    }
  };
  d.manager = &shell.manager;
  return d;
}

}  // namespace

WindowShell::WindowShell(Launcher& launcher)
    : service(launcher.view().scheduler(), [&launcher] { return launcher.multiWindow(); }),
      screens([&launcher] {
        return find_plugin<ui_engine::WindowSizePlugin>(launcher.view().ui(), PluginKind::kWindowSize).get();
      }),
      manager(manager_deps(launcher, *this)),
      geometry(geometry_deps(launcher, *this)),
      connect(connect_deps(launcher, *this)),
      wakelock(wakelock_deps(launcher, *this)),
      launcher_(launcher) {
  state.applyFullscreen = [this](bool on) {
    if (std::unique_ptr<utils::WindowHandle> window = thisWindow()) window->setFullscreen(on);
  };
}

std::unique_ptr<utils::WindowHandle> WindowShell::thisWindow() {
  const std::optional<std::int64_t> own = launcher_.globals().currentWindowId;
  if (own) return service.controller(*own);
  return utils::own_window_handle([this] { return launcher_.windowManager(); });
}

std::string WindowShell::tabLabel(const std::string& peerId) {
  return desktopTabLabel(launcher_.bind(), launcher_.common().isProduct(), peerId);
}

desktop::widgets::DesktopTabWindow WindowShell::tabWindow() {
  desktop::widgets::DesktopTabWindow w;
  w.scheduler = &launcher_.view().scheduler();
  w.window = [this] { return thisWindow(); };
  w.state = &state;
  w.manager = &manager;
  w.geometry = &geometry;
  w.globals = [this]() -> const utils::WindowGlobals& { return launcher_.globals(); };
  w.double_click_ms = [this] {
    bridge::ParlaneImpl* impl = launcher_.bind();
    return impl ? impl->getDoubleClickTime().value_or(400) : 400;
  };
  w.incoming_only = [this] {
    bridge::ParlaneImpl* impl = launcher_.bind();
    return impl != nullptr && impl->isIncomingOnly().value_or(false);
  };
  w.in_home_page = [this] {
    auto controller = launcher_.view().ui().registry().find<desktop::widgets::DesktopTabController>();
    return controller && controller->state().selected == 0;
  };
  w.product = [this] { return launcher_.common().isProduct(); };
  w.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
  w.log = [this](const std::string& line) { launcher_.write_log(line); };
  return w;
}

}  // namespace velmora::ui::main
