#pragma once
// Two answers of the core that the connection page and the account requests use as they come: the id of the last
// remote computer, which the ID field starts with, and this device's description put into every login request.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// The text the ID field gets when the connection page starts: the last remote id when it differs from the field's
// text with its blanks removed (the field keeps its own grouping of the same id), else none.
std::optional<std::string> id_field_replacement(std::string_view fieldText, const std::string& lastRemoteId);
runtime::Task<bridge::CoreResult<std::optional<std::string>>> lastRemoteIdForField(bridge::ParlaneImpl& core,
                                                                                    std::string fieldText);

// The "deviceInfo" of a login request: the core's answer when it is a JSON object, else (logged as
// "Failed to decode get device info: " and the error) the empty object.
nlohmann::json login_device_info(std::string_view answer, const std::function<void(const std::string&)>& log);
nlohmann::json login_device_info(bridge::ParlaneImpl& core, const std::function<void(const std::string&)>& log);

}  // namespace velmora::ui::common
