#pragma once
// Colours as 32-bit ARGB values and the small colour rules shared by the themes.

#include <QColor>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::ui::common {

using Argb = std::uint32_t;

inline QColor to_qcolor(Argb argb) { return QColor::fromRgba(argb); }

// The colour with its opacity set to `percent` % (the themes' "x at n %").
Argb with_opacity(Argb colour, double percent);

// Each channel interpolated linearly at t (0: a, 1: b), rounded.
Argb lerp_argb(Argb a, Argb b, double t);

// The contrast ratio of two opaque colours (alpha ignored), from 1 to 21: (L1 + 0.05) / (L2 + 0.05) with L the
// relative luminance of sRGB channels, the lighter colour first.
double contrast_ratio(Argb a, Argb b);

// `accent` when it reads at `minimum` against `background`, else the first colour on the way from it to `text`
// (in twentieths) that does; `text` itself when none before it does.
Argb readable_accent(Argb accent, Argb background, Argb text, double minimum = 4.5);

// A stable colour for a text: a 31-multiplier hash of its UTF-16 code units, low 24 bits with bit 15 cleared
// (green at most 0x7F), under the given alpha.
Argb str2color(std::u16string_view text, int alpha = 255);
Argb str2color(std::string_view utf8_text, int alpha = 255);

// An address-book tag colour: a palette name (any case) or "yellow" gives that colour; other texts hash into the
// 12-colour palette, moving to the first palette colour not in `existing` when the hashed one is taken.
Argb str2color2(std::u16string_view text, const std::vector<Argb>& existing);
Argb str2color2(std::string_view utf8_text, const std::vector<Argb>& existing);

// The colour filter that tints a monochrome vector icon: the colour itself, for the icon's painter to draw with
// the source-in mode (nothing here paints); none for none.
inline std::optional<Argb> svgColor(std::optional<Argb> colour) { return colour; }

}  // namespace velmora::ui::common
