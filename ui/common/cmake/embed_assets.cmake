# Writes generated_assets.hpp/.cpp: every file of ASSET_DIR as a byte array under the name "assets/<file>".
# Run as a script (cmake -DASSET_DIR=... -DOUT_DIR=... -DASSETS=a.svg,b.svg -P embed_assets.cmake).
string(REPLACE "," ";" ASSETS "${ASSETS}")
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS ASSETS)
  file(READ "${ASSET_DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const std::uint8_t kAsset${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"assets/${name}\", std::span<const std::uint8_t>(kAsset${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT_DIR}/generated_assets.hpp"
"#pragma once
// Generated from ui/common/assets by embed_assets.cmake.
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::ui::common {
struct GeneratedAsset {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};
std::span<const GeneratedAsset> generated_assets();
}  // namespace velmora::ui::common
")
file(WRITE "${OUT_DIR}/generated_assets.cpp"
"// Generated from ui/common/assets by embed_assets.cmake.
#include \"generated_assets.hpp\"

namespace velmora::ui::common {
namespace {
${arrays}
const GeneratedAsset kAssets[] = {
${table}};
}  // namespace
std::span<const GeneratedAsset> generated_assets() { return kAssets; }
}  // namespace velmora::ui::common
")
