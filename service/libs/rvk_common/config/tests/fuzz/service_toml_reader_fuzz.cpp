// The service's own TOML reader over any text, and the three records read from it: a record that reads from the
// text writes out to a text that reads back to a record written alike, and what the writer writes the reader
// accepts.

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
  auto record = Record::from_toml(text);
  if (!record) return;
  const std::string written = record->to_toml();
  VELMORA_FUZZ_CHECK(service::config::toml::parse(written).has_value());
  auto again = Record::from_toml(written);
  VELMORA_FUZZ_CHECK(again.has_value());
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
