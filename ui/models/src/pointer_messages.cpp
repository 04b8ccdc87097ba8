#include "velmora/ui/models/pointer_messages.hpp"

#include <algorithm>
#include <cmath>

#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

namespace {

const char* pan_type(PanPhase phase) {
  switch (phase) {
    case PanPhase::start: return "pan_start";
    case PanPhase::update: return "pan_update";
    case PanPhase::end: return "pan_end";
  }
  return "pan_update";
}

}  // namespace

std::string scalePointerMessage(int32_t change) {
  Json value = Json::object();
  value["t"] = "scale";
  value["v"] = change;
  Json message = Json::object();
  message["k"] = "touch";
  message["v"] = std::move(value);
  return message.dump();
}

std::string panPointerMessage(PanPhase phase, int32_t x, int32_t y, HeldModifiers held) {
  Json point = Json::object();
  point["x"] = x;
  point["y"] = y;
  Json value = Json::object();
  value["t"] = pan_type(phase);
  value["v"] = std::move(point);
  Json message = Json::object();
  message["k"] = "touch";
  message["v"] = std::move(value);
  if (held.ctrl) message["ctrl"] = "true";
  if (held.shift) message["shift"] = "true";
  if (held.alt) message["alt"] = "true";
  if (held.command) message["command"] = "true";
  return message.dump();
}

std::optional<std::string> ScaleGesture::update(double scale) {
  const double change = std::trunc((scale - last_) * 1000.0);
  if (!std::isfinite(change) || change == 0.0) return std::nullopt;
  last_ = scale;
  constexpr double kLimit = 2147483647.0;
  return scalePointerMessage(static_cast<int32_t>(std::clamp(change, -kLimit, kLimit)));
}

std::string ScaleGesture::end() {
  last_ = 1.0;
  return scalePointerMessage(0);
}

void sendPointer(bridge::ParlaneImpl* core, const bridge::SessionId& sessionId, bool isViewCamera, const std::string& message) {
  if (core == nullptr || isViewCamera) return;
  runtime::start_detached(core->sessionSendPointer(sessionId, message));
}

}  // namespace velmora::ui::models
