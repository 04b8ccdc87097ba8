#pragma once
// VelmoraTransfers: a window's list of the product's own file transfers (files dropped onto a remote screen and the
// transfers the service records). While a transfer view is attached it reads the core's "velmora-file-progress"
// snapshot every 500 ms, merges it into at most 256 tasks (at most 32 of them finished), derives a smoothed speed
// and a stale state per task, decides which finished tasks a session's overlay still shows, and asks the core to
// cancel a task. The records come from outside this process: every member is read defensively and a snapshot
// whose members have the wrong types is dropped whole. One per window (`instance`); UI thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/ui_instance.hpp"

namespace velmora::ui::models {

inline constexpr const char* kTransferProgressKey = "velmora-file-progress";
inline constexpr const char* kTransferCancelKey = "velmora-file-progress-cancel";
inline constexpr const char* kTransferCancelUndelivered = "取消请求未能送达，请检查当前连接。";
inline constexpr const char* kTransferStaleDetail = "暂时无法更新任务状态，接收结果尚未确认。";
inline constexpr const char* kTransferNoProgressDetail = "暂时没有新的数据进展，正在等待接收端响应。";
inline constexpr std::chrono::milliseconds kTransferPollInterval{500};
inline constexpr std::chrono::milliseconds kTransferOverlayExpiry{5000};
inline constexpr int64_t kTransferNoProgressMs = 3000;
inline constexpr std::size_t kTransferMaxTasks = 256;
inline constexpr std::size_t kTransferMaxFinished = 32;

// "complete", "failed", "canceled", "unconfirmed", "accepted".
bool isTerminalTransferPhase(const std::string& phase);
// The terminal phases without "failed": only these start the overlay expiry.
bool isExpiringTransferPhase(const std::string& phase);

// A JSON number as an integer: truncated toward zero and held at the 64-bit limits; NaN and non-numbers read as
// none.
std::optional<int64_t> transferInteger(const Json& value);
// A value of a record "printed as text": a text as it is, anything else in its JSON form, an absent one as "null".
std::string transferText(const Json* value);

// The snapshot text as the model takes it: the JSON objects of the array in order ("" is an empty array). None
// when the text is no JSON array, or when a member the model reads has the wrong type.
std::optional<std::vector<Json>> decodeTransferSnapshot(const std::string& text);

struct VelmoraTransferTask {
  Json record = Json::object();  // the received object plus "no_progress" and "status_stale"
  std::optional<double> speed;   // bytes per second
  int64_t lastProgressAt = 0;    // model time (ms) of the last advance

  std::string key() const;  // owner ":" key
  std::string peerKey() const;
  std::string phase() const;
  std::string name() const;
  std::optional<int64_t> total() const;
  int64_t done() const;
  int64_t sequence() const;
  bool terminal() const { return isTerminalTransferPhase(phase()); }
  bool cancelable() const;
  // The record as the views draw it (speed, stale and no-progress details, "canceling").
  Json view() const;
};

// The three core calls the model makes.
class VelmoraTransferCore {
 public:
  virtual ~VelmoraTransferCore() = default;
  // The text of a product key; none when the call failed.
  virtual runtime::Task<std::optional<std::string>> getCommon(std::string key) = 0;
  // Writes a product key; false when the call failed.
  virtual runtime::Task<bool> setCommon(std::string key, std::string value) = 0;
};

// The window's bridge (none before it is bound: every call then fails).
class ParlaneTransferCore final : public VelmoraTransferCore {
 public:
  explicit ParlaneTransferCore(std::function<bridge::ParlaneImpl*()> core) : core_(std::move(core)) {}
  runtime::Task<std::optional<std::string>> getCommon(std::string key) override;
  runtime::Task<bool> setCommon(std::string key, std::string value) override;

 private:
  std::function<bridge::ParlaneImpl*()> core_;
};

class VelmoraTransfers {
 public:
  VelmoraTransfers(runtime::Scheduler& scheduler, std::unique_ptr<VelmoraTransferCore> core);
  VelmoraTransfers(const VelmoraTransfers&) = delete;
  VelmoraTransfers& operator=(const VelmoraTransfers&) = delete;
  ~VelmoraTransfers();

  // The window's one model, made at first use with the window's bridge.
  static VelmoraTransfers& instance(runtime::UiInstance& ui, std::function<bridge::ParlaneImpl*()> core);
  // The same for a window's object registry (the UiInstance's): kept there for the window's life.
  static VelmoraTransfers& instance(runtime::ObjectRegistry& registry, runtime::Scheduler& scheduler,
                                    std::function<bridge::ParlaneImpl*()> core);

  // Polling runs while at least one view is attached; the first attach refreshes at once.
  void attach();
  void detach();
  int attachCount() const { return attach_count_; }

  runtime::Task<void> refresh();
  void acceptSnapshot(std::vector<Json> records);
  // The task is copied: the refresh that follows replaces the list it came from.
  runtime::Task<void> cancel(VelmoraTransferTask task);
  void dismissFinishedResults(const std::string& peerKey);
  std::vector<VelmoraTransferTask> overlayTasks(const std::string& peerKey) const;
  int activeCount() const;

  const std::vector<VelmoraTransferTask>& tasks() const { return tasks_; }
  const std::string& message() const { return message_; }
  bool dismissed(const std::string& identity) const { return dismissed_.count(identity) != 0; }
  bool refreshing() const { return refreshing_; }
  // Model time: milliseconds since the model was made.
  int64_t now() const;

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void schedulePoll();
  void expireCompletedOverlays();
  void overlayExpired(const std::string& identity, const std::map<std::string, std::string>& recorded);
  void notify();

  runtime::Scheduler& scheduler_;
  std::unique_ptr<VelmoraTransferCore> core_;
  runtime::TimePoint started_;
  std::vector<VelmoraTransferTask> tasks_;
  std::set<std::string> dismissed_;
  std::map<std::string, runtime::ScopedTimer> overlay_timers_;
  std::string last_snapshot_;
  bool seeded_ = false;
  bool refreshing_ = false;
  int attach_count_ = 0;
  runtime::ScopedTimer poll_timer_;
  std::string message_;
  runtime::Observable<uint64_t> changes_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "预计剩余约 …" for a remaining time in seconds; "正在估算剩余时间" when it is unknown or negative.
std::string velmoraTransferEta(double seconds);
// A size in decimal units: "999 B", "1.5 KB", "12.0 MB" (at most TB).
std::string velmoraTransferBytes(double count);

}  // namespace velmora::ui::models
