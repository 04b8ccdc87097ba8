#pragma once
// The [flags] table: the 41 switches and tuning values of an instance, held in memory as the FlagsInConfig
// message. The file's table is completed from the defaults at load; a dump writes only the flags that differ
// from their defaults. Both work on the key/value form: every field by its exact field name, in ascending order.

#include "tarnwick/config/generic_value.hpp"
#include "tarnwick/config/toml_reader.hpp"
#include "tarnwick/config/toml_writer.hpp"
#include "tarnwick/proto/messages.hpp"

namespace tarnwick::config {

// The default record: default_protocol "tcp", relay_network_whitelist "*", encryption_algorithm "aes-gcm",
// tld_dns_zone "tw.net.", mtu 1380, multi_thread_count 2, data_compress_algo 1, quic_listen_port 4294967295,
// both bandwidth limits 18446744073709551615; enable_encryption, enable_ipv6, multi_thread and bind_device on.
::common::FlagsInConfig default_flags();

// All 41 fields as a map sorted by name: texts, switches, numbers (data_compress_algo as a signed number).
GenericValue flags_to_key_values(const ::common::FlagsInConfig& flags);

// Completes the file's table (`table`, a map; `table_node` is where it was read, for positions) from the
// defaults and decodes the result. Keys that name no flag are dropped; a value of the wrong kind or range fails.
Decoded<::common::FlagsInConfig> complete_flags(const GenericValue& table, const toml::node* table_node,
                                                const std::string& path);

// The flags whose value differs from the default, sorted by name, as the table a dump writes.
GenericValue flags_to_write(const ::common::FlagsInConfig& flags);

// A generic map as a TOML table (lists as arrays, maps as sub-tables); integers above the TOML range are written
// as the largest TOML integer.
TomlItem generic_to_toml(const GenericValue& value);

}  // namespace tarnwick::config
