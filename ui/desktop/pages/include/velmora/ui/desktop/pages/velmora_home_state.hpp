#pragma once
// The product home's state and operations, one per main window: the 2-second refresh of the device lists, the
// incoming pair poll, connect (existing window first, then the shared connect with its pre-check and pairing),
// discovery, favourites, forgetting and the display name. Plain C++ on the window's scheduler; the view
// (velmora_home.hpp) draws it and rebuilds when `changed` fires. UI thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/velmora_devices.hpp"
#include "velmora/ui/common/velmora_pairing.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::pages {

struct VelmoraHomeDeps {
  std::function<bridge::ParlaneImpl*()> core;
  runtime::Scheduler* scheduler = nullptr;
  common::DialogEnvironment* env = nullptr;
  common::OverlayDialogManager* dialogs = nullptr;
  // The multi-window manager's product queries.
  std::function<runtime::Task<std::map<std::string, std::string>>()> connectionStates;
  std::function<runtime::Task<bool>(std::string peerId)> showConnection;
  // The shared connect (its pre-check and pairing run inside it).
  std::function<runtime::Task<void>(std::string target)> connect;
  // The readiness checklist's `ready`; the pair poll waits for it.
  std::function<bool()> ready = [] { return true; };
  // Brings the main window to the front (a re-approval request).
  std::function<void()> windowOnTop;
  // The click guard of the approval's allow button.
  common::ClickGuard allowBlocked;
};

// What the added-screen card shows for the "velmora-virtual-display" record and the home's busy flag.
struct VirtualDisplayCard {
  bool visible = false;
  std::string symbol, text, second;
  bool offersOff = false, offEnabled = false;
  static VirtualDisplayCard of(const std::string& record, bool busy);
};

class VelmoraHomeState {
 public:
  explicit VelmoraHomeState(VelmoraHomeDeps deps);
  ~VelmoraHomeState();
  VelmoraHomeState(const VelmoraHomeState&) = delete;
  VelmoraHomeState& operator=(const VelmoraHomeState&) = delete;

  // Runs the first refresh and starts the 2-second timer.
  void start();

  runtime::Task<void> refresh();
  runtime::Task<void> connectTo(std::string target);
  runtime::Task<void> discover();
  runtime::Task<void> toggleFavorite(common::VelmoraDevice record);
  // Forget after the confirmation dialog (the view passes it in as `confirmed`).
  runtime::Task<void> forget(common::VelmoraDevice record);
  runtime::Task<std::string> saveDisplayName(std::string name);
  runtime::Task<void> reorderFavorites(std::size_t from, std::size_t to);
  // Switches the added screen; the core's answer stands in the message line. A failed core call clears the flag
  // and passes on.
  runtime::Task<void> setVirtualDisplay(bool on);
  void selectSection(int section);

  bool isFavorite(const common::VelmoraDevice& record) const;
  // The favourites card's records: cross-network peers then recent records merged by key, kept when favourite,
  // in the stored order.
  std::vector<common::VelmoraDevice> favoriteRecords() const;
  std::string connectionState(const common::VelmoraDevice& record) const;

  // Fires after every change of what the view shows.
  std::function<void()> changed;

  // Fields, as the view reads them.
  std::vector<common::VelmoraDevice> recent;
  std::vector<common::VelmoraDevice> remotePeers;
  runtime::Observable<std::vector<common::VelmoraDevice>> devices;
  runtime::Observable<bool> discoveringNotifier{false};
  std::set<std::string> favorites;
  std::vector<std::string> favoriteOrder;
  std::map<std::string, std::string> connectionStates;
  std::string thisComputer = "{}";
  std::string virtualDisplay = "{}";
  std::string message;
  int selectedSection = 0;
  bool receiving = false;
  bool refreshing = false;
  bool connecting = false;
  bool discovering = false;
  bool approvalOpen = false;
  bool approvalPolling = false;
  bool savingFavorite = false;
  bool reordering = false;
  bool changingVirtualDisplay = false;
  std::string approvalId;

 private:
  runtime::Task<void> pollIncomingApproval();
  common::PeerKeyFunction peerKeys() const;
  void arm();
  void notify();

  VelmoraHomeDeps deps_;
  runtime::ScopedTimer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
