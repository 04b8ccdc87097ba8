#pragma once
// Hides secret values in a configuration text before it is put into an error message (and so into a log).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

// `text` with the values of network_secret, group_secret and local_private_key (and the secret elements of the
// array forms of network_identity, secure_mode and declares) hidden, whatever their type: a string keeps its
// quotes and has each character of its content replaced by '*'; any other value (number, boolean, date, array,
// inline table, a table under its own header) is replaced whole, one '*' per character. Line breaks are kept, so
// line and column numbers into the text stay valid.
std::string mask_secret_values(std::string_view text);

// The lines (from 1; each once, in ascending order) on which a value that mask_secret_values hides begins, when
// that value holds `needle`.
std::vector<std::size_t> secret_lines_holding(std::string_view text, std::string_view needle);

// True when the character at `line` and `column` (both from 1, the column counted in characters) of `text` is
// hidden in `masked`, the result of mask_secret_values(text): a fault reported there lies inside a secret.
bool is_masked_position(std::string_view text, std::string_view masked, std::size_t line, std::size_t column);

// `reason` with the content of every part quoted in backticks, single or double quotes replaced by one '*' per
// character: the form of a fault's reason that lies inside a secret, whose quoted parts may echo the secret.
std::string mask_quoted_parts(std::string_view reason);

}  // namespace tarnwick::config
