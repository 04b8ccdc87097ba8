#pragma once
// The cross-network card's state and operations (one per placement): the 3-second refresh of the core's remote
// state, the product commands (access switch, invitation import, removal) that each end with the core's answer,
// copying this computer's invitation, and the saved devices' connect, favourite and order. Plain C++ on the
// window's scheduler; the view (velmora_remote.hpp) draws it and rebuilds when `changed` fires. UI thread only.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/velmora_devices.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::pages {

struct VelmoraRemoteDeps {
  std::function<bridge::ParlaneImpl*()> core;
  runtime::Scheduler* scheduler = nullptr;
  // The home's connect taking a peer id; none puts the card in access mode.
  std::function<runtime::Task<void>(std::string peerId)> connect;
  // The multi-window manager's product queries (connect mode only).
  std::function<runtime::Task<std::map<std::string, std::string>>()> connectionStates;
  std::function<runtime::Task<bool>(std::string peerId)> showConnection;
  // The readiness checklist's settings unlock: whether changes of the security settings are unlocked, and its flow.
  std::function<bool()> unlocked = [] { return true; };
  std::function<runtime::Task<void>()> unlock;
  // Puts a text on the clipboard; false when that failed.
  std::function<bool(const std::string&)> copy;
};

class VelmoraRemoteState {
 public:
  explicit VelmoraRemoteState(VelmoraRemoteDeps deps);
  ~VelmoraRemoteState();
  VelmoraRemoteState(const VelmoraRemoteState&) = delete;
  VelmoraRemoteState& operator=(const VelmoraRemoteState&) = delete;

  bool connectMode() const { return static_cast<bool>(deps_.connect); }

  // Runs the first refresh and starts the 3-second timer.
  void start();
  runtime::Task<void> refresh();
  // Waits for the refresh under way, if any.
  runtime::Task<void> refreshDone();

  // Access mode: asks for `on`; runs the settings unlock first when they are locked, and writes only once unlocked.
  runtime::Task<void> setAccess(bool on);
  runtime::Task<void> copyInvitation();
  // Connect mode: imports `invitation` (the field's text, unchanged).
  runtime::Task<void> importInvitation();
  runtime::Task<void> connectPeer(std::string id);
  runtime::Task<void> toggleFavorite(std::string id);
  // After the confirmation: the forget step, and only when the core accepts it the removal.
  runtime::Task<void> remove(std::string id);
  runtime::Task<void> reorder(std::size_t from, std::size_t to);

  // What the card shows of the state object.
  bool available() const;
  bool componentReady() const;
  bool enabled() const;
  // The "peers" items that are objects, in the stored order.
  std::vector<common::VelmoraDevice> peers() const;
  // The row's second line: platform, " · 跨网直连", then the opening or attention note.
  std::string subtitle(const common::VelmoraDevice& peer) const;
  std::string connectionState(const std::string& id) const;

  // Fires after every change of what the view shows.
  std::function<void()> changed;
  // Fires when the copied notice shows (the view restarts its 2-second hide timer then).
  std::function<void()> copied;

  std::string stateText = "{}";  // the last remote state that decoded to an object
  std::string message;
  std::string invitation;  // the connect mode's field
  bool saving = false;
  bool refreshing = false;
  bool noticeShown = false;
  bool orderSaving = false;
  std::set<std::string> opening;
  std::map<std::string, std::string> connectionStates;
  std::set<std::string> favorites;
  std::vector<std::string> order;

 private:
  runtime::Task<void> save(std::string key, std::string value);
  void arm();
  void notify();

  VelmoraRemoteDeps deps_;
  runtime::ScopedTimer timer_;
  runtime::ScopedTimer notice_timer_;
  std::vector<runtime::Completer<void>> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
