#include "velmora/ui/common/colors.hpp"

#include <QString>
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace velmora::ui::common {

namespace {

std::u16string utf16(std::string_view utf8) {
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  return text.toStdU16String();
}

constexpr std::array<std::pair<std::u16string_view, Argb>, 12> kTagPalette = {{
    {u"red", 0xFFF44336},
    {u"green", 0xFF4CAF50},
    {u"blue", 0xFF2196F3},
    {u"orange", 0xFFFF9800},
    {u"purple", 0xFF9C27B0},
    {u"grey", 0xFF9E9E9E},
    {u"cyan", 0xFF00BCD4},
    {u"lime", 0xFFCDDC39},
    {u"teal", 0xFF009688},
    {u"pink", 0xFFF48FB1},
    {u"indigo", 0xFF3F51B5},
    {u"brown", 0xFF795548},
}};
constexpr Argb kYellow = 0xFFFFEB3B;

}  // namespace

Argb with_opacity(Argb colour, double percent) {
  const double alpha = std::clamp(percent, 0.0, 100.0) / 100.0 * 255.0;
  return (static_cast<Argb>(std::lround(alpha)) << 24) | (colour & 0x00FFFFFF);
}

namespace {

double relative_luminance(Argb colour) {
  auto channel = [colour](int shift) {
    const double c = static_cast<double>((colour >> shift) & 0xFF) / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(16) + 0.7152 * channel(8) + 0.0722 * channel(0);
}

}  // namespace

double contrast_ratio(Argb a, Argb b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Argb readable_accent(Argb accent, Argb background, Argb text, double minimum) {
  for (int step = 0; step < 20; ++step) {
    const Argb candidate = lerp_argb(accent, text, step / 20.0);
    if (contrast_ratio(candidate, background) >= minimum) return candidate;
  }
  return text;
}

Argb lerp_argb(Argb a, Argb b, double t) {
  Argb out = 0;
  for (int shift = 0; shift <= 24; shift += 8) {
    const double from = static_cast<double>((a >> shift) & 0xFF);
    const double to = static_cast<double>((b >> shift) & 0xFF);
    const long channel = std::clamp(std::lround(from + (to - from) * t), 0L, 255L);
    out |= static_cast<Argb>(channel) << shift;
  }
  return out;
}

Argb str2color(std::u16string_view text, int alpha) {
  std::uint32_t hash = 0;  // wraps; only the low 24 bits are used
  for (char16_t unit : text) hash = static_cast<std::uint32_t>(unit) + 31u * hash;
  return ((hash & 0xFFFFFFu) & 0xFF7FFFu) | (static_cast<Argb>(alpha & 0xFF) << 24);
}

Argb str2color(std::string_view utf8_text, int alpha) { return str2color(utf16(utf8_text), alpha); }

Argb str2color2(std::u16string_view text, const std::vector<Argb>& existing) {
  // Lower-cased by the Unicode case rules, not only A to Z: "PIN\u212A" (with the Kelvin sign) is "pink".
  const QString folded =
      QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).toLower();
  const std::u16string lower = folded.toStdU16String();
  for (const auto& [name, colour] : kTagPalette) {
    if (lower == name) return colour;
  }
  if (lower == u"yellow") return kYellow;
  std::uint64_t sum = 0;
  for (char16_t unit : text) sum += unit;  // the original case
  const Argb hashed = kTagPalette[sum % kTagPalette.size()].second;
  const auto used = [&](Argb colour) { return std::find(existing.begin(), existing.end(), colour) != existing.end(); };
  if (!used(hashed)) return hashed;
  for (const auto& entry : kTagPalette) {
    if (!used(entry.second)) return entry.second;
  }
  return hashed;
}

Argb str2color2(std::string_view utf8_text, const std::vector<Argb>& existing) {
  return str2color2(utf16(utf8_text), existing);
}

}  // namespace velmora::ui::common
