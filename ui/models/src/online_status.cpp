#include "velmora/ui/models/online_status.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

OnlineStatusModel::OnlineStatusModel(SessionContext& context) : context_(context) {
  tasks_.add(poll());
  schedule();
}

OnlineStatusModel::~OnlineStatusModel() { *alive_ = false; }

void OnlineStatusModel::schedule() {
  std::weak_ptr<bool> alive = alive_;
  timer_ = runtime::ScopedTimer(context_.scheduler.post_after(kPollInterval, [this, alive] {
    if (alive.expired()) return;
    schedule();
    tasks_.add(poll());
  }));
}

runtime::Task<void> OnlineStatusModel::poll() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto text = co_await core->mainGetConnectStatus();
  if (alive.expired() || !text) co_return;
  const Json status = Json::parse(*text, nullptr, false);
  if (!status.is_object() || !status.contains("status_num") || !status["status_num"].is_number_integer()) co_return;
  // The video connections are taken together with the status, before the public-server question.
  (void)context_.stateGlobal.applyConnectStatus(*text);
  auto public_server = co_await core->mainIsUsingPublicServer();
  if (alive.expired() || !public_server) co_return;
  isUsingPublicServer.set(*public_server);
}

}  // namespace velmora::ui::models
