#include "velmora/base/utf8.hpp"

namespace velmora {

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    if (step.ok) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += step.length == 0 ? bytes.size() - i : step.length;
    }
  }
  return out;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    out += step.ok ? step.code_point : U'\uFFFD';
    i += step.length == 0 ? bytes.size() - i : step.length;
  }
  return out;
}

}  // namespace velmora
