// The session dispatcher as the window's fallback for global events: events of the window's global stream that no
// named handler takes reach the session state of the page that asked last.

#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/platform_ffi.hpp"

namespace velmora::ui::models {

namespace {

runtime::Task<HandlerResult> dispatch_global(FfiModel* model, std::weak_ptr<bool> alive, std::string sessionId,
                                             std::string peerId, runtime::Value::Map event) {
  if (alive.expired()) co_return HandlerResult{};  // the page that asked is gone
  Json json = Json::parse(encode_json_value(runtime::Value(std::move(event))), nullptr, false);
  if (!json.is_object()) co_return velmora::err(std::string("the event is not a JSON object"));
  // The model owns the handling, so that nothing of it runs on once the model is gone.
  if (!model->dispatchNow(json, sessionId, peerId)) model->dispatchOwned(std::move(json), sessionId, peerId);
  co_return HandlerResult{};
}

}  // namespace

runtime::Task<void> FfiModel::updateEventListener(PlatformFFI& platform, std::string sessionId, std::string peerId) {
  std::weak_ptr<bool> alive = alive_;
  EventHandler handler = [this, alive, sessionId, peerId](const runtime::Value::Map& event) {
    return dispatch_global(this, alive, sessionId, peerId, event);
  };
  return platform.setEventCallback(std::move(handler));
}

void FfiModel::dispatchOwned(Json event, const std::string& sessionId, const std::string& peerId) {
  start(dispatch(std::move(event), sessionId, peerId));
}

}  // namespace velmora::ui::models
