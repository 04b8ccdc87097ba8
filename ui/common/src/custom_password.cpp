/*
 * Rates a password by the entropy zxcvbn estimates, scales that to a value from 0 to 1, and sorts
 * the value into a band with an English label.
 */
#include "velmora/ui/common/custom_password.hpp"

#include <zxcvbn.h>

#include <algorithm>

namespace velmora::ui::common {

namespace {
constexpr double kFullStrengthBits = 50.0;
}

double password_strength_value(std::string_view password) {
  if (password.empty()) return 0.0;
  const std::string text(password);  // the library reads a C string
  const double bits = ZxcvbnMatch(text.c_str(), nullptr, nullptr);
  // 25 bits give 0.5, and 80 bits are capped at 1.0.
  return std::clamp(bits / kFullStrengthBits, 0.0, 1.0);
}

// The empty flag comes separately because a value of 0 alone cannot tell a missing password from a
// worthless one. A value equal to kWeakBelow is no longer weak.
PasswordStrength password_strength_band(double value, bool empty) {
  if (empty) return PasswordStrength::empty;
  if (value < kWeakBelow) return PasswordStrength::weak;
  if (value < kMediumBelow) return PasswordStrength::medium;
  return PasswordStrength::strong;
}

PasswordStrength password_strength(std::string_view password) {
  return password_strength_band(password_strength_value(password), password.empty());
}

std::string password_strength_label(PasswordStrength band) {
  switch (band) {
    case PasswordStrength::weak:
      return "Weak";
    case PasswordStrength::medium:
      return "Medium";
    case PasswordStrength::strong:
      return "Strong";
    case PasswordStrength::empty:
      break;
  }
  return {};
}

}  // namespace velmora::ui::common
