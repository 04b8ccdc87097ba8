#pragma once
// VelmoraPreparation: the product's readiness checklist. Eight items (installed, background service, four privacy
// permissions granted to both the window and the background receiver, the local-network check, an allowed system
// account) are read from the core and the host; the checklist is `ready` once all pass and the core has accepted the
// completion state. Refreshes are paced on the window's scheduler: every 2 s for 30 s after the user acted or came
// back to the app while something fails, otherwise once a minute; never two at a time. One per window (in its
// UiInstance's registry), shut down by the app's exit path before the core's event stream stops.
// UI thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

struct PreparationItem {
  std::string id;
  std::string title;
  std::string detail;
};
// The eight items in their order.
const std::vector<PreparationItem>& preparationItems();
// "screen", "accessibility", "input", "microphone".
const std::vector<std::string>& preparationPermissionIds();

enum class VelmoraPermissionState { checking, ready, grant, restart, legacy, unknown };

struct VelmoraPermissionStatus {
  VelmoraPermissionState state = VelmoraPermissionState::checking;
  std::string description() const;
  // The status of permission `id` in the core's "velmora-permissions" object.
  static VelmoraPermissionStatus resolve(const Json& permissions, const std::string& id,
                                         const std::set<std::string>& legacy);
  friend bool operator==(const VelmoraPermissionStatus&, const VelmoraPermissionStatus&) = default;
};

struct VelmoraPermissionPolling {
  static constexpr std::chrono::seconds kFastWindow{30};
  static constexpr std::chrono::seconds kFastDelay{2};
  static constexpr std::chrono::seconds kSlowDelay{60};
  bool foreground = true;
  std::optional<runtime::TimePoint> fastUntil;
  void requested(runtime::TimePoint now) { fastUntil = now + kFastWindow; }
  std::chrono::milliseconds nextDelay(runtime::TimePoint now, bool allPassed) const;
};

// A typed unlock PIN matches the stored one when equal as typed or once trimmed: a PIN stored with blanks can still
// be typed, and blanks typed around a plain PIN do not count.
bool unlockPinMatches(const std::string& typed, const std::string& pin);

class VelmoraPreparation {
 public:
  // What the model reaches of the window; every member may be empty (that step then counts as failed or cancelled).
  struct Hooks {
    // The host channel's "velmoraLocalNetworkCheck" (true: passed) and "velmoraLocalNetworkCancel".
    std::function<runtime::Task<bool>()> localNetworkCheck;
    std::function<runtime::Task<void>()> localNetworkCancel;
    // Opens a URL (the privacy panes); the outcome is not read.
    std::function<void(const std::string& url)> openUrl;
    // A product dialog (520 wide, compact) with a title, a text and two buttons: true for the second.
    std::function<runtime::Task<bool>(std::string title, std::string text, std::string no, std::string yes)> confirm;
    // The PIN dialog: true once the user typed a matching PIN (the dialog compares with unlockPinMatches).
    std::function<runtime::Task<bool>(std::string pin)> askPin;
    // The allowed-accounts dialog of the "settings" item.
    std::function<runtime::Task<void>()> accountsDialog;
    // The microphone: ask for it, then whether it is authorised.
    std::function<runtime::Task<void>()> requestAudio;
    std::function<runtime::Task<bool>()> canRecordAudio;
  };

  // The window's one model, made on first use (which starts it). `hooks` are taken on creation only.
  static std::shared_ptr<VelmoraPreparation> instance(SessionContext& context, Hooks hooks = {});
  // Shuts the window's model down when it was ever made; never makes one.
  static runtime::Task<void> shutdownIfInitialized(runtime::ObjectRegistry& registry);

  VelmoraPreparation(SessionContext& context, Hooks hooks);
  VelmoraPreparation(const VelmoraPreparation&) = delete;
  VelmoraPreparation& operator=(const VelmoraPreparation&) = delete;
  ~VelmoraPreparation();

  bool ready() const { return allPassed() && confirmed_ == std::optional<bool>(true); }
  bool allPassed() const;
  bool busy() const { return busy_; }
  bool refreshing() const { return refreshing_; }
  bool settingsUnlocked() const { return settings_unlocked_; }
  bool closed() const { return closed_; }
  const std::string& message() const { return message_; }
  void clearMessage();
  const std::map<std::string, bool>& results() const { return results_; }
  const std::map<std::string, VelmoraPermissionStatus>& statuses() const { return statuses_; }
  const std::set<std::string>& legacyPermissions() const { return legacy_; }
  const VelmoraPermissionPolling& polling() const { return polling_; }

  // One check of every item; `automatic` (the timer's) does not open the fast window.
  runtime::Task<void> refresh(bool automatic = false);
  runtime::Task<void> diagnose();
  // The action behind a checklist row: explains the item and, when the user goes on, does what it needs.
  // The id is taken by value: the row that asked is rebuilt while the task waits for the user.
  runtime::Task<void> activate(std::string itemId);
  runtime::Task<void> repairService() { return activate("service"); }
  runtime::Task<void> restartForPermissions();
  runtime::Task<void> unlockSettings();
  // The application's life cycle: `active` when it is visible and takes input.
  void lifecycleChanged(bool active);
  runtime::Task<void> shutdown();

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);
  // Runs one of the tasks above as the model's own: a page that goes does not cut it off halfway (which would leave
  // the model refreshing or busy for good).
  void run(runtime::Task<void> task) { tasks_.add(std::move(task)); }

 private:
  runtime::Task<void> initialize();
  // Stores the outcome of `test` as the result of `id` unless the model closed meanwhile.
  runtime::Task<bool> check(std::string id, runtime::Task<bool> test);
  runtime::Task<bool> installTest();
  runtime::Task<void> refreshSteps();
  runtime::Task<bool> serviceTest();
  runtime::Task<bool> networkTest();
  runtime::Task<bool> accountsTest();
  runtime::Task<void> act(std::string id);
  void scheduleRefresh();
  void notify();
  void macPrivacy(const std::string& pane);
  bridge::ParlaneImpl* core() const { return context_.core(); }

  SessionContext& context_;
  Hooks hooks_;
  VelmoraPermissionPolling polling_;
  runtime::ScopedTimer refresh_timer_;
  bool closed_ = false;
  bool refreshing_ = false;
  bool busy_ = false;
  bool settings_unlocked_ = false;
  std::optional<bool> confirmed_;
  std::map<std::string, bool> results_;
  std::map<std::string, VelmoraPermissionStatus> statuses_;
  std::set<std::string> legacy_;
  std::optional<int64_t> capture_pid_;
  std::string message_;
  // What shutdown waits for.
  std::shared_ptr<runtime::Completer<void>> pending_refresh_;
  std::shared_ptr<runtime::Completer<void>> pending_diagnosis_;
  std::shared_ptr<runtime::Completer<void>> initialized_;
  runtime::TaskSet tasks_;
  runtime::Observable<uint64_t> changes_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
