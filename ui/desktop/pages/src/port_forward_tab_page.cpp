#include "velmora/ui/desktop/pages/port_forward_tab_page.hpp"

#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/utils/window_geometry.hpp"

namespace velmora::ui::desktop::pages {

using runtime::Task;
using runtime::Value;

PortForwardTabPage::PortForwardTabPage(WindowServices& services, const Value& launchMap, QWidget* parent)
    : SessionTabHost(services, utils::WindowType::PortForward, "DesktopPortForwardScreen", launchMap, parent) {}

Task<Value> PortForwardTabPage::handle(std::string method, Value arguments, std::int64_t from) {
  services_.log("[Port Forward] call " + method + " with args " + loggedWindowArguments(arguments) + " from window " +
                std::to_string(from));
  // The port-forward window answers its own three methods; the session queries of the other windows get nothing.
  if (method == "new_port_forward") {
    co_await services_.geometry().windowOnTop(services_.windowId());
    const std::string text = arguments.as_string() ? *arguments.as_string() : std::string();
    auto decoded = models::decode_json_value(text);
    if (!decoded || !decoded->is_map()) co_return Value();
    const std::string peer = decoded->string_at("id", "");
    if (controller_->indexOf(peer) >= 0) {
      // The existing tab stays as it is, unselected, whatever this call's RDP flag.
      services_.log("port forward " + peer + " exists");
      co_return Value();
    }
    Task<void> adding = addSession(std::move(*decoded), /*at_start=*/true);
    co_await adding;
  } else if (method == "onDestroy") {
    controller_->clear();
  } else if (method == "rebuild") {
    services_.geometry().reloadCurrentWindow();
  }
  co_return Value();
}

Task<bool> PortForwardTabPage::onWindowCloseButton() {
  controller_->clear();
  co_return true;
}

}  // namespace velmora::ui::desktop::pages
