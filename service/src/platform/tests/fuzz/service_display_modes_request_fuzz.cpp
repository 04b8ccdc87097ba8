// The display-modes helper's request reader with any bytes: an accepted line holds a JSON object of a known
// action (a "set" with both sizes in 1 to 16384), and its answer, with display functions that fill in fixed
// values, is one compact JSON object carrying the request's id.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/platform/display_modes_helper.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

service::platform::DisplayModeFunctions fixed_functions() {
  service::platform::DisplayModeFunctions f;
  f.session_active = [] { return true; };
  f.get_mode = [](std::uint32_t, std::int32_t* w, std::int32_t* h) {
    *w = 1512;
    *h = 982;
    return true;
  };
  f.get_mode_count = [](std::uint32_t, std::int32_t* n) {
    *n = 2;
    return true;
  };
  f.get_modes = [](std::uint32_t, std::uint32_t* w, std::uint32_t* h, std::uint8_t* hidpi, std::uint32_t capacity,
                   std::uint32_t* count) {
    for (std::uint32_t i = 0; i < capacity; ++i) {
      w[i] = 1000 + i;
      h[i] = 500 + i;
      hidpi[i] = 0;
    }
    *count = capacity;
    return true;
  };
  f.set_mode = [](std::uint32_t, std::uint32_t w, std::uint32_t) { return w % 2 == 0; };
  f.restore_mode = [](std::uint32_t) { return 0; };
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace platform = service::platform;
  static const auto functions = fixed_functions();
  const std::string_view line = velmora::testing_fuzz::text_of(data, size);
  const auto request = platform::parse_display_modes_request(line);
  if (!request) return 0;
  VELMORA_FUZZ_CHECK(line.size() <= 4096 && line.back() == '\n');
  if (request->action == platform::DisplayModesRequest::Action::Set) {
    VELMORA_FUZZ_CHECK(request->width >= 1 && request->width <= 16384);
    VELMORA_FUZZ_CHECK(request->height >= 1 && request->height <= 16384);
  }
  const std::string answer = platform::answer_display_modes_request(*request, 5, functions);
  const auto reply = nlohmann::json::parse(answer, nullptr, false);
  VELMORA_FUZZ_CHECK(reply.is_object() && reply.dump() == answer);
  VELMORA_FUZZ_CHECK(reply["id"].is_number_unsigned() && reply["id"].get<std::uint64_t>() == request->id);
  return 0;
}
