#include "tarnwick/instance/list_patch.hpp"

namespace tarnwick::instance {
namespace {
constexpr std::string_view kTarget = "tarnwick::instance::config_patcher";
}

std::optional<PatchAction> patch_action_of(std::int32_t wire) {
  if (wire < 0 || wire > 2) return std::nullopt;
  return static_cast<PatchAction>(wire);
}

std::string_view patch_action_name(PatchAction action) {
  switch (action) {
    case PatchAction::Add: return "Add";
    case PatchAction::Remove: return "Remove";
    case PatchAction::Clear: return "Clear";
  }
  return "Add";
}

namespace detail {

void report_clear(std::string_view type_name) { VELMORA_LOG_INFO(kTarget, "Clear all for type '{}'", type_name); }

void report_invalid(std::string_view type_name) {
  VELMORA_LOG_WARN(kTarget, "Invalid patch action for type '{}'", type_name);
}

void report_missing_value(PatchAction action, std::string_view type_name) {
  VELMORA_LOG_WARN(kTarget, "Ignored Some({}) patch with no value for type '{}'. Please ensure the patch value is provided.",
                   patch_action_name(action), type_name);
}

void report_edit(PatchAction action, const std::string& value_debug) {
  VELMORA_LOG_INFO(kTarget, "Some({}) {}", patch_action_name(action), value_debug);
}

}  // namespace detail
}  // namespace tarnwick::instance
