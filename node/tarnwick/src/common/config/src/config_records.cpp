#include "tarnwick/config/config_records.hpp"

#include "tarnwick/common/fixed_text.hpp"
#include "velmora/base/debug_quote.hpp"

namespace tarnwick::config {

std::string PortForwardConfig::debug() const {
  return common::debug_struct("PortForwardConfig",
                      {{"bind_addr", velmora::net::to_string(bind_addr)},
                       {"dst_addr", velmora::net::to_string(dst_addr)},
                       {"proto", velmora::quote_debug(proto)}},
                      false);
}

std::vector<ProxyNetworkConfig> clone_proxy_network_configs(const std::vector<ProxyNetworkConfig>& configs) {
  return std::vector<ProxyNetworkConfig>(configs.begin(), configs.end());
}

}  // namespace tarnwick::config

std::size_t std::hash<tarnwick::config::PortForwardConfig>::operator()(
    const tarnwick::config::PortForwardConfig& config) const noexcept {
  std::hash<std::string> text_hash;
  std::size_t h = text_hash(velmora::net::to_string(config.bind_addr));
  h = h * 31 + text_hash(velmora::net::to_string(config.dst_addr));
  return h * 31 + text_hash(config.proto);
}
