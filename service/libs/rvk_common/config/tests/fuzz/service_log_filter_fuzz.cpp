// The filter variable's text: any text gives a filter or a refusal, and a filter answers its own text as a message
// and as a module without running out of stack or time. No record passes a filter louder than its loudest level.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/config/log_filter.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::log::Level;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  auto filter = service::config::log::parse_filter(text);
  if (!filter) return 0;
  filter->message_matches(text);
  const std::string_view module = text.substr(0, size / 2);
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (filter->lets_through(level, module)) VELMORA_FUZZ_CHECK(level <= filter->loudest());
  }
  VELMORA_FUZZ_CHECK(!filter->lets_through(Level::Off, module));
  return 0;
}
