// The drag-out owner's request with any bytes, on the stand-in's built-in machine: a request that reads as JSON
// resolves to a target or to the error object, and the file checks never accept a list outside 1 to 128 files.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/macos/drop_owner.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = nlohmann::json::parse(velmora::testing_fuzz::text_of(data, size), nullptr, false);
  if (request.is_discarded()) return 0;
  const auto target = service::macos::resolve_drop_target(request, std::nullopt);
  VELMORA_FUZZ_CHECK(target.is_object());
  VELMORA_FUZZ_CHECK(target.contains("error") != target.contains("window"));
  if (const auto files = service::macos::checked_drop_files(request)) {
    VELMORA_FUZZ_CHECK(!files->empty() && files->size() <= 128);
  }
  return 0;
}
