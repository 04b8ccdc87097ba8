#pragma once
// The display form of a remote ID and the input formatter that applies it while the ID is typed.

#include <string>
#include <string_view>

#include "velmora/ui/common/text_controller.hpp"

namespace velmora::ui::common {

// Spaces removed; a trailing "\r" or "/r" set aside; a rest that is no integer answers the input unchanged; a rest
// of more than 3 characters in groups of 3 from the right, joined by single spaces; the suffix appended again.
std::string formatID(std::string_view text);

class IDTextInputFormatter {
 public:
  // The value to show for an edit: empty stays empty, an unchanged text stays as it is, else the formatted text
  // with the cursor at the same distance from the end.
  TextEditingValue formatEditUpdate(const TextEditingValue& old_value, const TextEditingValue& new_value) const;
};

}  // namespace velmora::ui::common
