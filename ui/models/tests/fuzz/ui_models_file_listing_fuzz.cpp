// The decoders of directory listings (and empty-directory answers) the peer sends, over any text and both name rules and path styles: it fails or
// gives a listing whose every kept name stays inside its directory, with each listed entry either kept or dropped,
// and a kept name joined to a directory keeps that directory as its start.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/file_transfer_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  if (size == 0) return 0;
  const bool windows = (data[0] & 1) != 0;
  const EntryNames names = (data[0] & 2) != 0 ? EntryNames::kBelow : EntryNames::kChildren;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The empty-directory answers, over the same text: a list of listings, one path each.
  if (auto empty = decodeEmptyDirs(text)) {
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    VELMORA_FUZZ_CHECK(list.is_array() && list.size() == empty->size());
  }
  auto decoded = decodeDirectoryListing(text, names, windows);
  if (!decoded) {
    VELMORA_FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  VELMORA_FUZZ_CHECK(parsed.is_object());
  const std::size_t listed = parsed.contains("entries") && parsed["entries"].is_array() ? parsed["entries"].size() : 0;
  VELMORA_FUZZ_CHECK(decoded->listing.entries.size() + decoded->dropped.size() == listed);
  const std::string dir = windows ? "C:\\base" : "/base";
  for (const FileEntry& entry : decoded->listing.entries) {
    VELMORA_FUZZ_CHECK(isNameInside(entry.name, names, windows));
    if (names == EntryNames::kChildren) {
      VELMORA_FUZZ_CHECK(entry.name.find('/') == std::string::npos);
      VELMORA_FUZZ_CHECK(!windows || entry.name.find('\\') == std::string::npos);
    }
    VELMORA_FUZZ_CHECK(entry.name != ".." && entry.name.rfind("../", 0) != 0);
    const std::string joined = joinPath(dir, entry.name, windows);
    VELMORA_FUZZ_CHECK(joined.rfind(dir, 0) == 0 && joined.size() > dir.size() + 1);
  }
  for (const std::string& name : decoded->dropped) VELMORA_FUZZ_CHECK(!isNameInside(name, names, windows));
  return 0;
}
