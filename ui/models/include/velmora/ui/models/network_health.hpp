#pragma once
// The delay tracker of a product peer reached across networks: it turns the delays of the session's quality reports
// into the overlay's delay text and its warning line (a slow network, or a connection that stopped answering).

#include <optional>
#include <string>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::models {

class VelmoraNetworkHealth {
 public:
  static constexpr int kSlowDelayMs = 600;   // at or above: a slow report
  static constexpr int kFastDelayMs = 300;   // below: a fast report
  static constexpr int kReportsToSwitch = 3;  // reports in a row that switch `slow` on or off
  static constexpr int kStaleSeconds = 8;     // whole seconds without a delay after which the figures are stale

  // Records `now` as the first report time when none is recorded yet.
  void tick(runtime::TimePoint now);
  void observeDelay(long long milliseconds, runtime::TimePoint now);
  bool stale(runtime::TimePoint now) const;
  // "连接无响应，等待恢复" when stale; else the slow-network text when slow; else none.
  std::optional<std::string> warning(runtime::TimePoint now) const;

  bool slow() const { return slow_; }
  int slowCount() const { return slow_count_; }
  int fastCount() const { return fast_count_; }
  bool observedDelay() const { return last_delay_.has_value(); }

 private:
  std::optional<runtime::TimePoint> first_report_;
  std::optional<runtime::TimePoint> last_delay_;
  int slow_count_ = 0;
  int fast_count_ = 0;
  bool slow_ = false;
};

inline constexpr const char* kNetworkStaleWarning = "连接无响应，等待恢复";
inline constexpr const char* kNetworkSlowWarning = "网络较慢，画面可能延后。当前保持直连，不会转入中继。";
inline constexpr const char* kNoDelayYet = "暂无数据";

}  // namespace velmora::ui::models
