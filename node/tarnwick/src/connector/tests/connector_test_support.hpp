#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/url.hpp"

namespace tarnwick::connector::testing {

// A context of a default configuration whose network name is `network_name`.
inline std::shared_ptr<global_ctx::GlobalCtx> make_ctx(const std::string& network_name = "default",
                                                        velmora::async::Clock& clock = velmora::async::real_clock()) {
  auto loaded = config::TomlConfigLoader::new_from_str("[network_identity]\nnetwork_name = \"" + network_name + "\"\n");
  return global_ctx::GlobalCtx::create(std::shared_ptr<config::TomlConfigLoader>(std::move(loaded).value()), clock);
}

// The whole content of the file at `path`; empty when there is none.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text form of each of `urls`, in order.
inline std::vector<std::string> texts(const std::vector<tunnel::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.to_string());
  return out;
}

}  // namespace tarnwick::connector::testing
