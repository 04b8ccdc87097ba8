/*
 * Wires one window's shell: window service, manager, geometry, connect helper and wakelock manager
 * are joined to the launcher and to one another through structs of callbacks and pointers. The
 * constructor hands these structs, built by the helpers above it, to the parts. Bridge, globals
 * and plug-ins are looked up at each call instead of being stored, so a callback sees their
 * current state. Launcher and shell must outlive whatever holds these callbacks, and the shell
 * must stay at its address, because the pointers lead into it.
 */
#include "velmora/ui/desktop/pages/remote_id_box.hpp"
#include "velmora/ui/main/window_shell.hpp"

#include "velmora/ui/common/velmora_pairing.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"

#include "velmora/ui/common/formatters.hpp"

#include "velmora/platform/ui_engine/display_wakelock.hpp"
#include "velmora/platform/ui_engine/incoming_links.hpp"
#include "velmora/platform/ui_engine/window_size.hpp"
#include "velmora/ui/main/launcher.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

using ui_engine::find_plugin;
using ui_engine::PluginKind;

std::string desktopTabLabel(bridge::ParlaneImpl* impl, bool product, const std::string& peerId) {
  // Without a bridge the bare id serves as the label; with one, an alias or peer read that yields
  // no value counts as empty text.
  if (impl == nullptr) return peerId;
  const std::string alias = impl->mainGetPeerOptionSync(peerId, "alias").value_or(std::string());
  const std::string peer = impl->mainGetPeerSync(peerId).value_or(std::string());
  if (product) {
    // The remote state is read just for product ids with this prefix: "vlr-7" costs one more core
    // call, while "123456789" passes an empty state.
    const std::string remote_state =
        peerId.starts_with("vlr-") ? impl->mainGetCommonSync("velmora-remote-state").value_or(std::string()) : "";
    return common::product_tab_label(peerId, alias, peer, remote_state);
  }
  return common::upstream_tab_label(peerId, alias, peer, {});
}

namespace {

// Runs while the shell is still being constructed, so it may take addresses and references of the
// shell's members but must not use them; the lambdas touch geometry and wakelock only when called
// later.
utils::ParlaneMultiWindowManager::Deps manager_deps(Launcher& l, WindowShell& shell) {
  utils::ParlaneMultiWindowManager::Deps d;
  d.scheduler = &l.view().scheduler();
  d.windows = &shell.service;
  // Tabs are the default: an option that cannot be read counts as true, unlike the wakelock
  // options below, which fall back to false.
  d.open_in_tabs = [&l] { return l.common().mainGetLocalBoolOptionSync("enable-open-new-connections-in-tabs").value_or(true); };
  d.restore_position = [&shell](utils::WindowType type, utils::WindowId id,
                                std::optional<std::string> peer) -> runtime::Task<void> {
    co_await shell.geometry.restoreWindowPosition(type, id, peer);
  };
  d.save_position = [&shell](utils::WindowType type, utils::WindowId id) -> runtime::Task<bridge::CoreResult<void>> {
    co_return co_await shell.geometry.saveWindowPosition(type, id, /*flush=*/true);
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
  // The explicit return type matters: without it the lambda would return a copy of the globals,
  // and the reference handed on would refer to a temporary.
  d.globals = [&l]() -> const utils::WindowGlobals& { return l.globals(); };
  d.tab_label = [&shell](const std::string& peer) { return shell.tabLabel(peer); };
  d.log = [&l](const std::string& line) { l.write_log(line); };
  return d;
}

runtime::Task<bool> prepare_product_connection(Launcher* l, std::string id) {
  common::views::WindowDialogs& dialogs = l->windowDialogs();
  // Both the call and the await sit inside the try, so a std::exception from either one is logged
  // and ends in false, which means do not connect.
  try {
    auto prepared = common::prepareVelmoraConnection(dialogs.env(), dialogs.manager(), id);
    co_return co_await std::move(prepared);
  } catch (const std::exception& failure) {
    l->write_log("velmora-connection-check failed: " + std::string(failure.what()));
  }
  co_return false;
}

utils::ConnectHelper::Deps connect_deps(Launcher& l, WindowShell& shell) {
  utils::ConnectHelper::Deps d;
  d.scheduler = &l.view().scheduler();
  d.impl = [&l] { return l.bind(); };
  d.manager = &shell.manager;
  d.geometry = &shell.geometry;
  d.globals = [&l]() -> const utils::WindowGlobals& { return l.globals(); };
  // The product's pre-check: the core's answer for the id, the pairing flow when it asks for one, its notice for
  // any other answer. A failed core call opens nothing; it is logged here so that a connect started from a link
  // (which no screen waits for) does not end the window.
  d.prepare_velmora_connection = [&l](std::string id) -> runtime::Task<bool> {
    // Passes the launcher pointer and the id as parameters of a separate coroutine, which keeps
    // them in its own frame; the running task therefore does not depend on this lambda's captures.
    return prepare_product_connection(&l, std::move(id));
  };
  d.show_id = [&l](const std::string& formatted_id) {
    // The id as the field shows it, grouped.
    if (auto field = l.view().ui().registry().find<desktop::pages::IDTextEditingController>()) {
      field->setId(formatted_id);
    }
  };
  // Hands out a borrowed pointer that does not keep the plug-in alive; use it at once and ask
  // again next time.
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
  d.keep_awake_on = [&l] {
    auto plugin = find_plugin<ui_engine::DisplayWakelockPlugin>(l.view().ui(), PluginKind::kDisplayWakelock);
    // A missing plug-in reads as already on, although keep_awake does nothing in that case.
    return plugin == nullptr || plugin->enabled();
  };
  d.manager = &shell.manager;
  return d;
}

}  // namespace

// The parts receive the launcher parameter and not launcher_, which stands last in this list;
// members are initialized in the order the class declares them, whatever the order here.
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
  // Set in the body, once the members that thisWindow() needs exist. If there is no window handle,
  // the change is dropped.
  state.applyFullscreen = [this](bool on) {
    if (std::unique_ptr<utils::WindowHandle> window = thisWindow()) window->setFullscreen(on);
  };
}

std::unique_ptr<utils::WindowHandle> WindowShell::thisWindow() {
  const std::optional<std::int64_t> own = launcher_.globals().currentWindowId;
  // Tests whether an id is present, not its value, so even 0 would select a controller from the
  // service. With id 3 the handle is service.controller(3); with no id it comes from the
  // launcher's window manager.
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
    // 400 stands in both when the bridge is absent and when it gives no value.
    return impl ? impl->getDoubleClickTime().value_or(400) : 400;
  };
  w.incoming_only = [this] {
    bridge::ParlaneImpl* impl = launcher_.bind();
    return impl != nullptr && impl->isIncomingOnly().value_or(false);
  };
  w.in_home_page = [this] {
    auto controller = launcher_.view().ui().registry().find<desktop::widgets::DesktopTabController>();
    // Tab index 0 counts as the home page; a window without a registered tab controller is never
    // in it.
    return controller && controller->state().selected == 0;
  };
  w.product = [this] { return launcher_.common().isProduct(); };
  // An untranslated key is shown as it is, so a label does not come out blank for lack of a
  // translation.
  w.translate = [this](const std::string& key) { return launcher_.common().translate(key).value_or(key); };
  w.log = [this](const std::string& line) { launcher_.write_log(line); };
  w.tabbar = [this] { return common::MyTheme::tabbar(launcher_.theme().activeTheme()); };
  return w;
}

}  // namespace velmora::ui::main
