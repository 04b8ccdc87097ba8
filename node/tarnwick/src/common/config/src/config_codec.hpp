#pragma once
// The whole record to and from TOML: the root table decoded key by key (in the order of the text, so the first
// refusal is the first one in the file), and the record written with its 29 keys in declaration order.

#include <string>

#include "tarnwick/config/node_config.hpp"
#include "tarnwick/config/toml_reader.hpp"

namespace tarnwick::config {

// Decodes the root table; keys the record does not have are skipped with their values (and reported to the open
// SkippedKeyRecorder). The effective flags are not computed here.
Decoded<NodeConfig> decode_node_config(const toml::table& root);

// Writes every set member in declaration order; `flags` is written as it is held (the caller puts the table to
// write there). Unset members are left out.
std::string encode_node_config(const NodeConfig& config);

}  // namespace tarnwick::config
