/*
 * Decides what the ID field should show and what the login sends as device info, both taken from
 * answers of the core. The coroutine only fetches the last remote ID and leaves the comparison to
 * a plain function; likewise the device-info overload that takes the core passes its text to the
 * one that parses. Device-info failures end as a log line and an empty object, so that caller has
 * no error to handle.
 */
#include "velmora/ui/common/core_identity_answers.hpp"

namespace velmora::ui::common {

namespace {

std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

// Nullopt means the field can stay as it is: "123 456 789" matches a stored "123456789". Blanks
// are dropped from the field's side only.
std::optional<std::string> id_field_replacement(std::string_view fieldText, const std::string& lastRemoteId) {
  if (lastRemoteId == without_blanks(fieldText)) return std::nullopt;
  return lastRemoteId;
}

runtime::Task<bridge::CoreResult<std::optional<std::string>>> lastRemoteIdForField(bridge::ParlaneImpl& core,
                                                                                    std::string fieldText) {
  VELMORA_CO_TRY(std::string last, co_await core.mainGetLastRemoteId());
  co_return id_field_replacement(fieldText, last);
}

nlohmann::json login_device_info(std::string_view answer, const std::function<void(const std::string&)>& log) {
  std::string error;
  try {
    nlohmann::json parsed = nlohmann::json::parse(answer);
    // Valid JSON of another type, such as [] or 3, does not throw, so this check sends it to the
    // same log line.
    if (parsed.is_object()) return parsed;
    error = "not a JSON object: " + std::string(answer);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  if (log) log("Failed to decode get device info: " + error);
  return nlohmann::json::object();
}

nlohmann::json login_device_info(bridge::ParlaneImpl& core, const std::function<void(const std::string&)>& log) {
  auto answer = core.mainGetLoginDeviceInfo();
  if (!answer) {
    if (log) log("Failed to decode get device info: " + answer.error().message);
    return nlohmann::json::object();
  }
  return login_device_info(*answer, log);
}

}  // namespace velmora::ui::common
