#pragma once
// The online-status strip's poll: at once and then every second it reads the core's connection status into the
// window state (service status and video connections) and asks whether the public server is in use. A status that
// is not a JSON object with an integer "status_num" ends that poll with everything kept. The poll runs as long as
// the model. UI thread only.

#include <chrono>
#include <memory>

#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class OnlineStatusModel {
 public:
  static constexpr std::chrono::seconds kPollInterval{1};

  explicit OnlineStatusModel(SessionContext& context);
  OnlineStatusModel(const OnlineStatusModel&) = delete;
  OnlineStatusModel& operator=(const OnlineStatusModel&) = delete;
  ~OnlineStatusModel();

  runtime::Observable<bool> isUsingPublicServer{true};

  runtime::Task<void> poll();

 private:
  void schedule();

  SessionContext& context_;
  runtime::ScopedTimer timer_;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
