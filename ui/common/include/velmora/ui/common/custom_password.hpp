#pragma once
// How strong a typed password is, for the strength bar of the password fields. The estimate is the entropy in bits
// that zxcvbn finds (dictionary words, keyboard walks, repeats, dates and sequences count for little). UI-free.

#include <string>
#include <string_view>

namespace velmora::ui::common {

enum class PasswordStrength { empty, weak, medium, strong };

// The strength in 0..1: the entropy in bits divided by 50 and capped at 1 (50 bits, about a thousand
// billion guesses, counts as full). An empty password is 0.
double password_strength_value(std::string_view password);

// The bands of the bar: below 0.33 weak, below 0.67 medium, else strong; the empty text is its own band.
inline constexpr double kWeakBelow = 0.33;
inline constexpr double kMediumBelow = 0.67;
PasswordStrength password_strength_band(double value, bool empty);
PasswordStrength password_strength(std::string_view password);
// The band's text as a translation key ("Weak", "Medium", "Strong"; none for the empty text).
std::string password_strength_label(PasswordStrength band);

}  // namespace velmora::ui::common
