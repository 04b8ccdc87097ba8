#pragma once
// The command line's network options applied to an instance configuration: through the configuration interface
// only, step by step, every value converted and checked, and the first failure returned with the steps before it
// left applied. A command-line-only instance starts from default_config_loader().

#include <memory>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/core/cli.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::core {

// A configuration parsed from empty TOML: every key at its default.
std::shared_ptr<config::TomlConfigLoader> default_config_loader();

// Applies `options` to `config`; see network_merge.cpp for the order of the steps.
velmora::Result<void, common::Error> merge_network_options(const NetworkOptions& options, config::ConfigLoader& config);

}  // namespace tarnwick::core
