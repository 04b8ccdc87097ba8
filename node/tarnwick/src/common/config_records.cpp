#include "common/config_records.hpp"

#include "common/fixed_text.hpp"

namespace tarnwick::common {

std::string PortForwardConfig::debug() const {
  return debug_struct("PortForwardConfig",
                      {{"bind_addr", utils::to_string(bind_addr)},
                       {"dst_addr", utils::to_string(dst_addr)},
                       {"proto", quote_debug(proto)}},
                      false);
}

std::vector<ProxyNetworkConfig> clone_proxy_network_configs(const std::vector<ProxyNetworkConfig>& configs) {
  return std::vector<ProxyNetworkConfig>(configs.begin(), configs.end());
}

}  // namespace tarnwick::common

std::size_t std::hash<tarnwick::common::PortForwardConfig>::operator()(
    const tarnwick::common::PortForwardConfig& config) const noexcept {
  std::hash<std::string> text_hash;
  std::size_t h = text_hash(tarnwick::utils::to_string(config.bind_addr));
  h = h * 31 + text_hash(tarnwick::utils::to_string(config.dst_addr));
  return h * 31 + text_hash(config.proto);
}
