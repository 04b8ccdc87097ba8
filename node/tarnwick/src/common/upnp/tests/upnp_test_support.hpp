#pragma once
// Helpers shared by the port-mapping tests: a global context from a TOML text and a STUN collector stand-in that
// answers the socket query with a fixed address (or an error) and counts the queries.

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/stun_client/stun_info_collector_trait.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::upnp::testing {

inline velmora::net::Url url(std::string_view text) { return velmora::net::Url::parse(text).value(); }

class FixedStunCollector final : public stun_client::StunInfoCollectorTrait {
 public:
  explicit FixedStunCollector(std::optional<Endpoint> answer) : answer_(answer) {}
  ::common::StunInfo get_stun_info() const override { return {}; }
  boost::asio::awaitable<Mapping> get_udp_port_mapping_with_socket(UdpSocketPtr socket) override {
    ++queries;
    last_socket = socket;
    if (answer_) co_return *answer_;
    co_return velmora::err(common::CommonError(common::CommonError::NotFound{}));
  }
  void set_stun_servers(std::vector<std::string>) override {}
  void set_stun_servers_v6(std::vector<std::string>) override {}
  std::vector<std::string> stun_servers() const override { return {}; }
  std::vector<std::string> stun_servers_v6() const override { return {}; }

  std::atomic<int> queries{0};
  UdpSocketPtr last_socket;

 private:
  std::optional<Endpoint> answer_;
};

// A context of a fresh configuration (throws when `toml` does not load) (`toml`), with `collector` installed and the flag `disable_upnp` as given.
inline std::shared_ptr<global_ctx::GlobalCtx> make_ctx(std::shared_ptr<FixedStunCollector> collector,
                                                       velmora::async::Clock& clock, bool disable_upnp = false,
                                                       std::string_view toml = "") {
  auto loaded = config::TomlConfigLoader::new_from_str(toml);
  if (!loaded) throw std::runtime_error("test configuration: " + loaded.error().message());
  auto ctx = global_ctx::GlobalCtx::create(loaded.value(), clock);
  ctx->replace_stun_info_collector(std::move(collector));
  auto flags = ctx->get_flags();
  flags.set_disable_upnp(disable_upnp);
  ctx->set_flags(flags);
  return ctx;
}

}  // namespace tarnwick::upnp::testing
