#pragma once
// The port-forward window's tab host: one tab of forwards per peer (tunnel and RDP tabs share the window), its own
// three window methods and a close without questions.

#include <string>

#include "velmora/ui/desktop/pages/session_tab_host.hpp"

namespace velmora::ui::desktop::pages {

class PortForwardTabPage final : public SessionTabHost {
  Q_OBJECT

 public:
  PortForwardTabPage(WindowServices& services, const runtime::Value& launchMap, QWidget* parent = nullptr);

  // "new_port_forward" (front, then a tab unless the peer has one), "onDestroy", "rebuild"; anything else does
  // nothing.
  runtime::Task<runtime::Value> handle(std::string method, runtime::Value arguments, std::int64_t from) override;

 protected:
  // Forwards end with their window: nothing to confirm, no end-of-connection note.
  runtime::Task<bool> onWindowCloseButton() override;
};

}  // namespace velmora::ui::desktop::pages
