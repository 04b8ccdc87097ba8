#pragma once
// VelmoraDisplayOperation: the one display request of a session in flight (adding or closing a screen on the remote
// computer). It sends the request, waits up to 22 s for the "velmora_display" reply with the same request id, and
// keeps the error text of the last request for the screens menu. It is cancelled when the connection fails, when
// the core's stream ends and when the session closes; a request that timed out or could not be sent is withdrawn
// on the wire with an "action": "cancel" message, one that was answered never is. UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

inline constexpr std::chrono::seconds kDisplayReplyTimeout{22};
inline constexpr const char* kDisplayReplyTimedOut = "等待屏幕更新超时，请检查实际屏幕列表后重试。";
inline constexpr const char* kDisplayRequestFailed = "屏幕操作未完成，请检查连接后重试。";
inline constexpr const char* kDisplayRequestUnfinished = "屏幕操作未完成。";

class VelmoraDisplayOperation {
 public:
  // Transmits one request object (the core has taken it when the task ends); a failure is its message. The task it
  // returns may outlive the function object (the withdrawal is not waited for), so it must not be a lambda
  // coroutine with captures.
  using Sender = std::function<runtime::Task<velmora::Result<void, std::string>>(Json request)>;
  // Runs after a successful reply: an error text to show, or none; a failure counts as a failed request.
  using OnSuccess = std::function<runtime::Task<velmora::Result<std::optional<std::string>, std::string>>(Json reply)>;

  explicit VelmoraDisplayOperation(runtime::Scheduler& scheduler);
  VelmoraDisplayOperation(const VelmoraDisplayOperation&) = delete;
  VelmoraDisplayOperation& operator=(const VelmoraDisplayOperation&) = delete;
  ~VelmoraDisplayOperation();

  // Sends `request` (whose "request_id" names it) and waits for its end: reply, timeout, failure or cancel. Does
  // nothing while another request is pending. The operation must outlive the returned task's last step, or the
  // task stops quietly at its next wait.
  runtime::Task<void> run(OnSuccess onSuccess, Json request, Sender sender);
  // A "velmora_display" reply: completes the pending request when its "request_id" matches; else nothing.
  void receive(const Json& reply);
  // Abandons the pending request (safe when idle): its wait ends, the id and the error text are cleared.
  void cancel();

  bool pending() const { return pending_id_.has_value(); }
  const std::optional<std::string>& pendingRequestId() const { return pending_id_; }
  const std::optional<std::string>& error() const { return error_; }
  // The screens menu clears the error when the user picks a row or starts over.
  void clearError();

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void cancelWire();
  void notify();

  runtime::Scheduler& scheduler_;
  std::optional<std::string> pending_id_;
  std::optional<runtime::Completer<Json>> reply_slot_;
  Sender sender_;
  std::optional<std::string> error_;
  runtime::Observable<uint64_t> changes_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
