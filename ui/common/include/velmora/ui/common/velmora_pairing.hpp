#pragma once
// The product's connection pre-check and its decision dialogs, as descriptions on a window's dialog manager: the
// "暂时无法连接" notice, the first-connection pairing flow (request, the core's stages polled every 500 ms, code
// check, confirm) and the approval of an incoming pair request (polled every second, decided with
// "velmora-pair-decision"). Decision dialogs close only by their own buttons or when the core ends the request:
// neither the barrier nor Escape dismisses them. UI thread only.

#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// True at once for an empty message; otherwise shows the notice and completes false once it is closed.
runtime::Task<bool> showVelmoraConnectionCheck(OverlayDialogManager& manager, std::string message);

// The pairing dialog for `peerId`: true once the core reports the pairing saved, false after cancel.
runtime::Task<bool> showVelmoraPairingFlow(DialogEnvironment& env, OverlayDialogManager& manager, std::string peerId);

// The pre-check of a connection: "velmora-connection-check:" + id; the empty answer goes on, "pair-required"
// runs the pairing flow, any other answer is shown in the notice and stops. A failed core call passes on as an
// exception (the caller's connect then fails and opens nothing).
runtime::Task<bool> prepareVelmoraConnection(DialogEnvironment& env, OverlayDialogManager& manager, std::string peerId);

// The approval dialog of the decoded request `requestJson` (an object with a text "id"). `allowBlocked` is the
// click guard: it completes true when the click that pressed "allow" came through remote input, which is then
// dropped. Completes when the dialog has closed.
using ClickGuard = std::function<runtime::Task<bool>()>;
runtime::Task<void> showVelmoraIncomingPair(DialogEnvironment& env, OverlayDialogManager& manager,
                                            std::string requestJson, ClickGuard allowBlocked);

// The countdown line of a request: first pairing or re-approval, with the legacy note.
std::string velmoraIncomingCountdown(bool reapproval, long long remaining, bool legacy);

}  // namespace velmora::ui::common
