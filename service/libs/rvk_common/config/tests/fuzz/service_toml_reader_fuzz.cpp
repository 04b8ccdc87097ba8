// The service's own TOML reader over any text, and the three records read from it: a record that reads from the
// text writes out to a text that reads back to a record written alike, what the writer writes the reader accepts
// (and reads without passing over any value), and every value passed over names a key and a line of the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/config/config.hpp"
#include "service/config/config2.hpp"
#include "service/config/local_config.hpp"
#include "service/config/toml.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

template <class Record>
void check_record(std::string_view text) {
  service::config::SkippedValues skipped;
  auto record = Record::from_toml(text, &skipped);
  if (!record) {
    VELMORA_FUZZ_CHECK(skipped.empty());
    return;
  }
  const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (const auto& value : skipped) {
    VELMORA_FUZZ_CHECK(value.line >= 1 && value.line <= lines);
    VELMORA_FUZZ_CHECK(!value.key.empty() && !value.reason.empty());
  }
  const std::string written = record->to_toml();
  VELMORA_FUZZ_CHECK(service::config::toml::parse(written).has_value());
  service::config::SkippedValues skipped_again;
  auto again = Record::from_toml(written, &skipped_again);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(skipped_again.empty());
  VELMORA_FUZZ_CHECK(again->to_toml() == written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto table = service::config::toml::parse(text);
  if (!table) {
    VELMORA_FUZZ_CHECK(table.error().starts_with("line "));
    return 0;
  }
  check_record<service::config::Config>(text);
  check_record<service::config::Config2>(text);
  check_record<service::config::LocalConfig>(text);
  return 0;
}
