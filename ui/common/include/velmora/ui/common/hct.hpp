#pragma once
// Colours by hue, chroma and tone (the CAM16 hue and chroma under standard viewing conditions, and the L* tone):
// the tonal palettes from which a colour scheme is derived from one seed colour.

#include "velmora/ui/common/colors.hpp"

namespace velmora::ui::common {

struct Hct {
  double hue = 0, chroma = 0, tone = 0;
};

// The hue, chroma and tone of an opaque sRGB colour.
Hct hct_of(Argb argb);
// The sRGB colour of that hue and tone with the chroma asked for, or the most chroma the gamut allows there.
Argb argb_of(double hue, double chroma, double tone);

// The seed-based scheme's secondary roles: the seed's hue at chroma 16, tone 40 / 100 in light and 80 / 20 in dark.
struct SecondaryRoles {
  Argb secondary, onSecondary;
};
SecondaryRoles secondary_from_seed(Argb seed, bool dark);

}  // namespace velmora::ui::common
