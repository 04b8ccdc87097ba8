// Dialog texts of the core cut into plain and link runs: any bytes are cut without reading past the text, the runs
// put together give the text back, and every link starts with its scheme and opens a prefix of what it shows.

#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/msgbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);
  std::string joined;
  for (const velmora::ui::common::TextRun& run : velmora::ui::common::split_links(text)) {
    VELMORA_FUZZ_CHECK(!run.text.empty());
    if (run.link) {
      VELMORA_FUZZ_CHECK(run.text.starts_with("http://") || run.text.starts_with("https://"));
      VELMORA_FUZZ_CHECK(run.text.starts_with(run.url));
    }
    joined += run.text;
  }
  VELMORA_FUZZ_CHECK(joined == text);
  return 0;
}
