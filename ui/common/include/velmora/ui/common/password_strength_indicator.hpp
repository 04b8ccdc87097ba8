#pragma once
// The strength bar under a password field: three bars sharing the width, each 8 high, and the band's word 8 to the
// right of them (no word, and no gap, for the empty text). Plain dialog content, redrawn by its dialog whenever the
// typed text changes; it keeps no state of its own.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/custom_password.hpp"
#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::common {

inline constexpr Argb kStrengthGrey = 0xFFBDBDBD, kStrengthYellow = 0xFFF2B705, kStrengthBlue = 0xFF2F80ED,
                      kStrengthGreen = 0xFF27AE60;
inline constexpr double kStrengthBarHeight = 8, kStrengthWordGap = 8;

// The three bars' colours for a band: empty all grey, weak one yellow, medium two blue, strong three green.
std::array<Argb, 3> password_strength_bars(PasswordStrength band);

// The indicator for `password` (the text as it will be stored); `translate` turns the band's word into the UI text.
Node PasswordStrengthIndicator(std::string_view password,
                               const std::function<std::string(const std::string&)>& translate);

}  // namespace velmora::ui::common
