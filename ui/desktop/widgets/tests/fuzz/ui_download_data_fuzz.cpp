// The core's download-data answers: any text is read without throwing, sizes kept are whole byte counts from 0 up,
// and an unreadable answer carries its reason and nothing else.

#include <cstdint>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/widgets/update_progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = velmora::ui::desktop::widgets::parse_download_data(velmora::testing_fuzz::text_of(data, size));
  VELMORA_FUZZ_CHECK(!d.total || *d.total >= 0);
  VELMORA_FUZZ_CHECK(!d.downloaded || *d.downloaded >= 0);
  if (d.parse_error) VELMORA_FUZZ_CHECK(!d.total && !d.downloaded && d.error.empty() && !d.parse_error->empty());
  return 0;
}
