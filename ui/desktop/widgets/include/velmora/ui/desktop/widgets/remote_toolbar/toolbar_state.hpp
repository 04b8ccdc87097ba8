#pragma once
// The state behind one tab's session toolbar: pinned (never collapses by itself), collapsed (only its show/hide
// group shows) and hidden (nothing shows). The pin is one setting of the installation ("remoteMenubarState", a
// local option of the UI); collapse and hide are toggle options the core keeps for the peer. Runs on the window's
// UI thread.

#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::widgets {

class ToolbarState {
 public:
  // Reads the pin at once. `core` may be null (nothing is read or stored); `debug` takes the debug messages.
  ToolbarState(bridge::ParlaneImpl* core, std::function<void(const std::string&)> debug);
  ToolbarState(const ToolbarState&) = delete;
  ToolbarState& operator=(const ToolbarState&) = delete;
  ~ToolbarState() { *alive_ = false; }

  runtime::Observable<bool> pin{false};
  runtime::Observable<bool> collapse{false};
  runtime::Observable<bool> hide{false};
  runtime::Observable<bool> initialised{false};

  // Loads collapse and hide of the session once (a second call, also while the first waits, asks nothing). A failed
  // load leaves both false and the state initialised; the failure is the result.
  runtime::Task<bridge::CoreResult<void>> init(bridge::SessionId sessionId);
  // Inverts the pin and stores {"pin":<value>}.
  runtime::Task<void> switchPin();
  // Invert the flag at once; the core's stored toggle is read and toggled only when it differs from the new
  // state (the core offers only a toggle, and an idle collapse changes the local flag without storing it: a blind
  // toggle would then store the opposite of what the user sees).
  runtime::Task<void> switchHide(bridge::SessionId sessionId);
  runtime::Task<void> switchCollapse(bridge::SessionId sessionId);

  // The toolbar's own auto-hide and idle collapse: the local flag only, nothing stored.
  void setCollapsedLocally(bool collapsed) { collapse.set(collapsed); }

 private:
  runtime::Task<void> storeToggle(bridge::SessionId sessionId, std::string option, bool wanted);

  bridge::ParlaneImpl* core_;
  std::function<void(const std::string&)> debug_;
  bool initialising_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "remoteMenubarState" as stored: the pin, or the reason it reads as unpinned (empty for an empty text, JSON null,
// or an object without a pin, which are no faults).
struct PinReading {
  bool pin = false;
  std::string fault;
};
PinReading readToolbarPin(const std::string& stored);

}  // namespace velmora::ui::desktop::widgets
