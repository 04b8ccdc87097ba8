#pragma once
// The management API's NetworkConfig turned into an instance configuration, field by field; the first field that
// does not parse ends the conversion with an error naming it. Three pieces serve the command line too.

#include <memory>
#include <string>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::launcher {

// A new configuration (built from empty TOML, so untouched settings keep their defaults) or the first error.
velmora::Result<std::shared_ptr<config::TomlConfigLoader>, common::Error> network_config_to_toml(
    const ::api::manage::NetworkConfig& request);

// "10.0.0.0/24" or "10.0.0.0/24->192.168.0.0/24": one proxied network added to `config`.
velmora::Result<void, common::Error> parse_mapped_network(std::string_view text, config::ConfigLoader& config);
// A mapped listener URL: any URL with an explicit port, or a tcp/udp URL without one.
velmora::Result<velmora::net::Url, common::Error> parse_mapped_listener(std::string_view text);
velmora::Result<std::vector<velmora::net::Url>, common::Error> parse_mapped_listeners(const std::vector<std::string>& texts);
// The request's port forwards that parse ("ip:port" each; IPv6 in brackets); the others are dropped.
std::vector<config::PortForwardConfig> port_forward_from_request(
    const google::protobuf::RepeatedPtrField<::api::manage::PortForwardConfig>& forwards);
// Enabled settings get a random private key when none is given and the public key derived from it (X25519 of
// the base point); a given public key must be that one. Disabled settings come back unchanged.
velmora::Result<::common::SecureModeConfig, common::Error> fill_secure_mode_keys(::common::SecureModeConfig settings);

}  // namespace tarnwick::launcher
