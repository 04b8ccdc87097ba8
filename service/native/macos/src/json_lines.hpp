#pragma once
// The helper roles' report lines: one compact JSON object per line on standard output, flushed after each line.

#include <nlohmann/json.hpp>

namespace service::macos {

void print_json_line(const nlohmann::json& object);

}  // namespace service::macos
