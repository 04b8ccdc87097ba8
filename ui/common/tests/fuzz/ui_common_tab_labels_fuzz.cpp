// A session tab's label from what the core says of the peer (its information, with the host name the peer gave,
// and the product's state of cross-network peers): any bytes give a label and never an exception; the upstream label
// is the given label (the peer id when empty), alone or followed by "@" and a host name; the product label is never
// empty for a peer with an id.

#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/formatters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  using velmora::ui::common::product_tab_label;
  using velmora::ui::common::upstream_tab_label;
  for (const std::string label : {"", "Lab"}) {
    const std::string shown = label.empty() ? std::string("123") : label;
    const std::string upstream = upstream_tab_label("123", label, text, {});
    VELMORA_FUZZ_CHECK(upstream == shown || upstream.starts_with(shown + "@"));
    VELMORA_FUZZ_CHECK(!product_tab_label("123", label, text, {}).empty());
    VELMORA_FUZZ_CHECK(!product_tab_label("vlr-1", label, {}, text).empty());
  }
  return 0;
}
