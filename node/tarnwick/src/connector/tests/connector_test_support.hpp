#pragma once
#include <memory>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"

namespace tarnwick::connector::testing {

// A context of a default configuration whose network name is `network_name`.
inline std::shared_ptr<global_ctx::GlobalCtx> make_ctx(const std::string& network_name = "default",
                                                        velmora::async::Clock& clock = velmora::async::real_clock()) {
  auto loaded = config::TomlConfigLoader::new_from_str("[network_identity]\nnetwork_name = \"" + network_name + "\"\n");
  return global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()), clock);
}

}  // namespace tarnwick::connector::testing
