#pragma once
// Hides secret values in a configuration text before it is put into an error message (and so into a log).

#include <string>
#include <string_view>

namespace tarnwick::config {

// `text` with the string values of network_secret, group_secret and local_private_key (and the secret elements
// of the array forms of network_identity, secure_mode and declares) replaced by one '*' per character. Line
// breaks are kept, so line and column numbers into the text stay valid.
std::string mask_secret_values(std::string_view text);

}  // namespace tarnwick::config
