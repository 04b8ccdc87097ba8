#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_state.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ui::desktop::widgets {

namespace {

constexpr const char* kPinKey = "remoteMenubarState";
constexpr const char* kCollapseOption = "collapse_toolbar";
constexpr const char* kHideOption = "hide-toolbar";

}  // namespace

PinReading readToolbarPin(const std::string& stored) {
  if (stored.empty()) return {};
  const nlohmann::json decoded = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded()) return {false, "not JSON: " + stored};
  if (decoded.is_null()) return {};
  if (!decoded.is_object()) return {false, "not a JSON object: " + stored};
  const auto member = decoded.find("pin");
  if (member == decoded.end() || member->is_null()) return {};
  if (!member->is_boolean()) return {false, "\"pin\" is not a truth value: " + stored};
  return {member->get<bool>(), ""};
}

ToolbarState::ToolbarState(bridge::ParlaneImpl* core, std::function<void(const std::string&)> debug)
    : core_(core), debug_(std::move(debug)) {
  if (core_ == nullptr) return;
  const std::string stored = core_->getLocalUiOption(kPinKey).value_or(std::string());
  const PinReading reading = readToolbarPin(stored);
  if (!reading.fault.empty() && debug_) debug_("Failed to decode toolbar state " + reading.fault);
  pin.set(reading.pin);
}

runtime::Task<bridge::CoreResult<void>> ToolbarState::init(bridge::SessionId sessionId) {
  if (initialised.get() || initialising_ || core_ == nullptr) co_return bridge::CoreResult<void>{};
  initialising_ = true;
  const std::weak_ptr<bool> alive = alive_;
  // Both questions go out together.
  bridge::CoreFuture<std::optional<bool>> asking_collapse = core_->sessionGetToggleOption(sessionId, kCollapseOption);
  bridge::CoreFuture<std::optional<bool>> asking_hide = core_->sessionGetToggleOption(sessionId, kHideOption);
  bridge::CoreResult<std::optional<bool>> collapsed = co_await std::move(asking_collapse);
  bridge::CoreResult<std::optional<bool>> hidden = co_await std::move(asking_hide);
  if (alive.expired()) co_return bridge::CoreResult<void>{};
  initialising_ = false;
  if (!collapsed || !hidden) {
    initialised.set(true);
    co_return velmora::err(!collapsed ? collapsed.error() : hidden.error());
  }
  collapse.set(collapsed->value_or(false));
  hide.set(hidden->value_or(false));
  initialised.set(true);
  co_return bridge::CoreResult<void>{};
}

runtime::Task<void> ToolbarState::switchPin() {
  pin.set(!pin.get());
  if (core_ == nullptr) co_return;
  const std::string stored = pin.get() ? "{\"pin\":true}" : "{\"pin\":false}";
  bridge::CoreFuture<void> storing = core_->setLocalUiOption(kPinKey, stored);
  (void)co_await std::move(storing);
}

runtime::Task<void> ToolbarState::switchHide(bridge::SessionId sessionId) {
  const bool wanted = !hide.get();
  hide.set(wanted);
  runtime::Task<void> storing = storeToggle(std::move(sessionId), kHideOption, wanted);
  co_await storing;
}

runtime::Task<void> ToolbarState::switchCollapse(bridge::SessionId sessionId) {
  const bool wanted = !collapse.get();
  collapse.set(wanted);
  runtime::Task<void> storing = storeToggle(std::move(sessionId), kCollapseOption, wanted);
  co_await storing;
}

runtime::Task<void> ToolbarState::storeToggle(bridge::SessionId sessionId, std::string option, bool wanted) {
  bridge::ParlaneImpl* core = core_;
  if (core == nullptr) co_return;
  const std::function<void(const std::string&)> debug = debug_;
  bridge::CoreFuture<std::optional<bool>> reading = core->sessionGetToggleOption(sessionId, option);
  bridge::CoreResult<std::optional<bool>> stored = co_await std::move(reading);
  if (!stored) {
    if (debug) debug("Failed to read toolbar option " + option + ": " + stored.error().message);
    co_return;
  }
  if (stored->value_or(false) == wanted) co_return;
  bridge::CoreFuture<void> toggling = core->sessionToggleOption(sessionId, option);
  bridge::CoreResult<void> toggled = co_await std::move(toggling);
  if (!toggled && debug) debug("Failed to store toolbar option " + option + ": " + toggled.error().message);
}

}  // namespace velmora::ui::desktop::widgets
