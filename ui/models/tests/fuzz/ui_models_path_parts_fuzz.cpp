// A path's parts and breadcrumb over any bytes, first byte choosing the side's rules: no part is empty, no name
// part holds a separator of the side, each breadcrumb item's path is the one before it joined with its label, and
// splitting an item's path again gives the parts up to it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/file_transfer_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  if (size == 0) return 0;
  const bool windows = (data[0] & 1) != 0;
  const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> parts = splitPath(path, windows);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    VELMORA_FUZZ_CHECK(!parts[i].empty());
    if (i > 0) {
      VELMORA_FUZZ_CHECK(parts[i].find('/') == std::string::npos);
      VELMORA_FUZZ_CHECK(!windows || parts[i].find('\\') == std::string::npos);
    }
  }
  const std::vector<BreadcrumbItem> items = pathBreadcrumb(path, windows);
  if (windows && path == "/") {
    VELMORA_FUZZ_CHECK(items.size() == 1 && items[0].thisPc);
    return 0;
  }
  VELMORA_FUZZ_CHECK(items.size() == parts.size());
  std::string before;
  for (std::size_t i = 0; i < items.size(); ++i) {
    VELMORA_FUZZ_CHECK(items[i].label == parts[i]);
    VELMORA_FUZZ_CHECK(items[i].path == joinPath(before, items[i].label, windows));
    before = items[i].path;
    const std::vector<std::string> again = splitPath(items[i].path, windows);
    VELMORA_FUZZ_CHECK(again.size() == i + 1);
  }
  return 0;
}
