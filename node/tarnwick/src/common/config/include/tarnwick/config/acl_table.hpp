#pragma once
// The `acl` key: the Acl message (rule chains and group identities) written as TOML, read and written field by
// field through the message's descriptor. The configuration interprets none of the rule texts; the packet
// filter does. Enumerations are integers, never names, and numbers that name no value are kept.

#include "tarnwick/config/toml_reader.hpp"
#include "tarnwick/config/toml_writer.hpp"
#include "tarnwick/proto/messages.hpp"

namespace tarnwick::config {

Decoded<::acl::Acl> read_acl(const toml::node& node, const std::string& path);

// Every chain with its six keys and every rule with its fifteen, defaults included; acl_v1 and group only when
// present. Reading the result gives the same record back.
TomlItem write_acl(const ::acl::Acl& acl);

}  // namespace tarnwick::config
