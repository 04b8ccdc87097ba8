// (Proto conversions first: their unqualified protobuf namespace names would otherwise meet tarnwick::common.)
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/instance/config_patcher.hpp"

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/instance/list_patch.hpp"
#include "tarnwick/instance/public_ipv6_provider.hpp"
#include "tarnwick/instance/whitelists.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/log/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using common::Error;
using VoidResult = velmora::Result<void, Error>;
constexpr std::string_view kTarget = "tarnwick::instance::config_patcher";

velmora::Result<velmora::net::Ipv4Network, Error> network_of(const ::common::Ipv4Inet& inet) {
  if (inet.network_length() > 32) {
    return velmora::err(Error::from_text("invalid prefix length " + std::to_string(inet.network_length())));
  }
  auto n = proto::to_network(inet);
  if (!n) return velmora::err(Error::from_text(n.error().message));
  return n.value();
}

std::string forward_debug(const config::PortForwardConfig& f) { return f.debug(); }

void log_info(std::string text) { velmora::log::event(velmora::log::Level::Info, kTarget, text); }
void log_warn(std::string text) { velmora::log::event(velmora::log::Level::Warn, kTarget, text); }

std::vector<ListPatchEntry<std::string>> string_edits(
    const google::protobuf::RepeatedPtrField<::api::config::StringPatch>& patches) {
  std::vector<ListPatchEntry<std::string>> edits;
  for (const auto& p : patches) edits.push_back({patch_action_of(p.action()), p.value()});
  return edits;
}

}  // namespace

struct InstanceConfigPatcher::CheckedPatch {
  // The public IPv6 prefix to store: nullopt to leave it, an empty one to clear it.
  std::optional<std::optional<velmora::net::Ipv6Network>> prefix;
};

asio::awaitable<VoidResult> InstanceConfigPatcher::patch_config(const ::api::config::PatchConfigRequest& request) {
  if (!request.has_patch()) co_return VoidResult{};
  const ::api::config::InstanceConfigPatch patch = request.patch();
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(common::global_ctx_unavailable_error());
  auto& cfg = ctx->config();
  VELMORA_CO_TRY(const auto checked, check_patch(patch, cfg));
  const bool provider_loop_before = public_ipv6_provider_loop_wanted(cfg);
  VELMORA_CO_TRY_VOID(co_await patch_port_forwards(patch, cfg));
  VELMORA_CO_TRY_VOID(co_await patch_acl(patch, cfg));
  VELMORA_CO_TRY_VOID(patch_proxy_networks(patch, cfg));
  VELMORA_CO_TRY_VOID(patch_routes(patch, cfg));
  VELMORA_CO_TRY_VOID(co_await patch_exit_nodes(patch, cfg));
  VELMORA_CO_TRY_VOID(patch_mapped_listeners(patch, cfg));
  VELMORA_CO_TRY_VOID(co_await patch_connectors(patch));
  VELMORA_CO_TRY_VOID(patch_scalars(patch, *ctx, cfg, checked));
  // Public IPv6: the provider role reconciled with the new settings (a role switched on is reported as not ready,
  // not refused); the loop starts when this patch made it wanted.
  (void)public_ipv6_provider_reconcile(*ctx);
  if (!provider_loop_before && public_ipv6_provider_loop_wanted(cfg)) {
    auto executor = co_await asio::this_coro::executor;
    public_ipv6_provider_loop_ = start_public_ipv6_provider(executor, ctx);
  }
  co_return VoidResult{};
}

velmora::Result<InstanceConfigPatcher::CheckedPatch, Error> InstanceConfigPatcher::check_patch(
    const Patch& patch, config::ConfigLoader& cfg) {
  CheckedPatch checked;
  auto& prefix = checked.prefix;
  if (patch.has_ipv6_public_addr_prefix()) {
    const std::string text(velmora::trim_ascii_whitespace(patch.ipv6_public_addr_prefix()));
    if (text.empty()) {
      prefix.emplace(std::nullopt);
    } else {
      auto parsed = text.find('/') == std::string::npos ? velmora::net::parse_ipv6_network(text + "/128")
                                                          : velmora::net::parse_ipv6_network(text);
      if (!parsed) {
        return velmora::err(
            Error::wrap_formatted(parsed.error(), "failed to parse ipv6 public address prefix: " + text));
      }
      prefix.emplace(parsed.value());
    }
  }
  if (patch.has_ipv6() && patch.ipv6().network_length() > 128) {
    return velmora::err(Error::from_text("invalid prefix length " + std::to_string(patch.ipv6().network_length())));
  }
  // The address is checked with the others, before anything changes; with DHCP on the field is not used at all,
  // so its value cannot fail the patch.
  if (patch.has_ipv4() && !cfg.get_dhcp() && patch.ipv4().network_length() > 32) {
    return velmora::err(Error::from_text("invalid prefix length " + std::to_string(patch.ipv4().network_length())));
  }
  return checked;
}

asio::awaitable<VoidResult> InstanceConfigPatcher::patch_port_forwards(const Patch& patch, config::ConfigLoader& cfg) {
  if (patch.port_forwards_size() == 0) co_return VoidResult{};
  auto gateway = socks5_.lock();
  if (!gateway) co_return velmora::err(Error::from_static("socks5 server not available"));
  std::vector<ListPatchEntry<config::PortForwardConfig>> edits;
  for (const auto& p : patch.port_forwards()) {
    std::optional<config::PortForwardConfig> value;
    if (p.has_cfg()) {
      value = config::PortForwardConfig{proto::to_socket_addr(p.cfg().bind_addr()),
                                        proto::to_socket_addr(p.cfg().dst_addr()),
                                        p.cfg().socket_type() == ::common::SocketType::UDP ? "udp" : "tcp"};
    }
    edits.push_back({patch_action_of(p.action()), std::move(value)});
  }
  auto list = apply_list_patch<config::PortForwardConfig>(cfg.get_port_forwards(), edits,
                                                          "tarnwick::common::config::PortForwardConfig", forward_debug);
  cfg.set_port_forwards(list);
  auto reloaded = co_await gateway->reload_port_forwards(std::move(list));
  if (!reloaded) {
    co_return velmora::err(Error::wrap_formatted(reloaded.error(), "Failed to reload port forwards"));
  }
  co_return VoidResult{};
}

// The ACL and the whitelists, then the filter reloaded with both and the route's ACL groups refreshed.
asio::awaitable<VoidResult> InstanceConfigPatcher::patch_acl(const Patch& patch, config::ConfigLoader& cfg) {
  if (!patch.has_acl()) co_return VoidResult{};
  const auto& acl_patch = patch.acl();
  if (acl_patch.has_acl()) cfg.set_acl(acl_patch.acl());
  auto quoted = [](const std::string& s) { return velmora::quote_debug(s); };
  if (acl_patch.tcp_whitelist_size() > 0) {
    cfg.set_tcp_whitelist(apply_list_patch<std::string>(cfg.get_tcp_whitelist(), string_edits(acl_patch.tcp_whitelist()),
                                                        "std::string", quoted));
  }
  if (acl_patch.udp_whitelist_size() > 0) {
    cfg.set_udp_whitelist(apply_list_patch<std::string>(cfg.get_udp_whitelist(), string_edits(acl_patch.udp_whitelist()),
                                                        "std::string", quoted));
  }
  VELMORA_CO_TRY(auto effective, build_acl_with_whitelists(cfg));
  auto filter = acl_filter_.lock();
  if (!filter) co_return velmora::err(Error::from_static("ACL filter not available"));
  VELMORA_CO_TRY_VOID(filter->reload_rules(std::move(effective)));
  auto manager = peer_manager_.lock();
  if (!manager) co_return velmora::err(common::peer_manager_unavailable_error());
  co_await manager->get_route()->refresh_acl_groups();
  co_return VoidResult{};
}

// Proxied networks, entry by entry.
VoidResult InstanceConfigPatcher::patch_proxy_networks(const Patch& patch, config::ConfigLoader& cfg) {
  for (const auto& p : patch.proxy_networks()) {
    if (!p.has_cidr()) {
      log_warn("Proxy network cidr is None, skipping.");
      continue;
    }
    VELMORA_TRY(auto cidr, network_of(p.cidr()));
    std::optional<velmora::net::Ipv4Network> mapped;
    if (p.has_mapped_cidr()) {
      VELMORA_TRY(auto m, network_of(p.mapped_cidr()));
      mapped = m;
    }
    const auto action = patch_action_of(p.action());
    if (action == PatchAction::Clear) {
      log_info("Proxy networks cleared.");
      cfg.clear_proxy_cidrs();
    } else if (action == PatchAction::Add) {
      log_info("Proxy network added: " + velmora::net::to_string(cidr));
      VELMORA_TRY_VOID(cfg.add_proxy_cidr(cidr, mapped));
    } else if (action == PatchAction::Remove) {
      log_info("Proxy network removed: " + velmora::net::to_string(cidr));
      cfg.remove_proxy_cidr(cidr);
    } else {
      log_warn("Invalid proxy network action: " + std::to_string(p.action()));
    }
  }
  return {};
}

// Manual routes.
VoidResult InstanceConfigPatcher::patch_routes(const Patch& patch, config::ConfigLoader& cfg) {
  if (patch.routes_size() == 0) return {};
  std::vector<ListPatchEntry<velmora::net::Ipv4Network>> edits;
  for (const auto& r : patch.routes()) {
    std::optional<velmora::net::Ipv4Network> value;
    if (r.has_cidr()) {
      VELMORA_TRY(auto n, network_of(r.cidr()));
      value = n;
    }
    edits.push_back({patch_action_of(r.action()), value});
  }
  auto routes = apply_list_patch<velmora::net::Ipv4Network>(cfg.get_routes().value_or(std::vector<velmora::net::Ipv4Network>{}),
                                                     edits, "velmora::net::Ipv4Network",
                                                     [](const auto& n) { return velmora::net::to_string(n); });
  if (routes.empty()) {
    cfg.set_routes(std::nullopt);
  } else {
    cfg.set_routes(std::move(routes));
  }
  return {};
}

asio::awaitable<VoidResult> InstanceConfigPatcher::patch_exit_nodes(const Patch& patch, config::ConfigLoader& cfg) {
  if (patch.exit_nodes_size() == 0) co_return VoidResult{};
  auto manager = peer_manager_.lock();
  if (!manager) co_return velmora::err(common::peer_manager_unavailable_error());
  std::vector<ListPatchEntry<velmora::net::IpAddr>> edits;
  for (const auto& e : patch.exit_nodes()) {
    std::optional<velmora::net::IpAddr> value;
    if (e.has_node()) {
      auto addr = proto::to_address(e.node());
      if (!addr) co_return velmora::err(Error::from_text(addr.error().message));
      value = addr.value();
    }
    edits.push_back({patch_action_of(e.action()), value});
  }
  cfg.set_exit_nodes(apply_list_patch<velmora::net::IpAddr>(cfg.get_exit_nodes(), edits, "velmora::net::IpAddr",
                                                     [](const auto& a) { return velmora::net::to_string(a); }));
  co_await manager->update_exit_nodes();
  co_return VoidResult{};
}

VoidResult InstanceConfigPatcher::patch_mapped_listeners(const Patch& patch, config::ConfigLoader& cfg) {
  if (patch.mapped_listeners_size() == 0) return {};
  std::vector<ListPatchEntry<velmora::net::Url>> edits;
  for (const auto& u : patch.mapped_listeners()) {
    std::optional<velmora::net::Url> value;
    if (u.has_url()) {
      auto url = proto::to_url(u.url());
      if (!url) return velmora::err(Error::from_text(url.error().message));
      value = url.value();
    }
    edits.push_back({patch_action_of(u.action()), value});
  }
  auto listeners = apply_list_patch<velmora::net::Url>(cfg.get_mapped_listeners(), edits, "velmora::net::Url",
                                                [](const auto& u) { return "Url { url: " + velmora::quote_debug(u.as_str()) + " }"; });
  if (listeners.empty()) {
    cfg.set_mapped_listeners(std::nullopt);
  } else {
    cfg.set_mapped_listeners(std::move(listeners));
  }
  return {};
}

// Connectors, entry by entry.
asio::awaitable<VoidResult> InstanceConfigPatcher::patch_connectors(const Patch& patch) {
  if (patch.connectors_size() == 0) co_return VoidResult{};
  auto connectors = connectors_.lock();
  if (!connectors) {
    co_return velmora::err(Error::from_static("tarnwick::connector::manual::ManualConnectorManager not available"));
  }
  for (const auto& c : patch.connectors()) {
    if (!c.has_url()) {
      log_warn("Connector url is None, skipping.");
      continue;
    }
    auto url = proto::to_url(c.url());
    if (!url) co_return velmora::err(Error::from_text(url.error().message));
    const auto action = patch_action_of(c.action());
    if (action == PatchAction::Clear) {
      log_info("Connectors cleared.");
      for (const auto& listed : co_await connectors->list_connectors()) {
        VELMORA_CO_TRY_VOID(co_await connectors->remove_connector(listed));
      }
    } else if (action == PatchAction::Add) {
      log_info("Connector added: " + url->as_str());
      VELMORA_CO_TRY_VOID(co_await connectors->add_connector(*url));
    } else if (action == PatchAction::Remove) {
      log_info("Connector removed: " + url->as_str());
      log_info("remove_connector: " + url->as_str());
      VELMORA_CO_TRY_VOID(co_await connectors->remove_connector(*url));
    } else {
      log_warn("Invalid connector action: " + std::to_string(c.action()));
    }
  }
  co_return VoidResult{};
}

VoidResult InstanceConfigPatcher::patch_scalars(const Patch& patch, global_ctx::GlobalCtx& ctx,
                                                config::ConfigLoader& cfg, const CheckedPatch& checked) {
  if (patch.has_hostname()) {
    ctx.set_hostname(patch.hostname());
    cfg.set_hostname(patch.hostname());
  }
  if (patch.has_ipv4() && !cfg.get_dhcp()) {
    auto inet = proto::to_inet(patch.ipv4());
    if (!inet) return velmora::err(Error::from_text(inet.error().message));
    ctx.set_ipv4(inet.value());
  }
  if (patch.has_ipv6()) {
    auto inet = proto::to_inet(patch.ipv6());
    if (!inet) return velmora::err(Error::from_text(inet.error().message));
    ctx.set_ipv6(inet.value());
  }
  if (patch.has_disable_relay_data()) {
    auto flags = ctx.get_flags();
    flags.set_disable_relay_data(patch.disable_relay_data());
    ctx.set_flags(std::move(flags));
  }
  if (patch.has_ipv6_public_addr_provider()) cfg.set_ipv6_public_addr_provider(patch.ipv6_public_addr_provider());
  if (patch.has_ipv6_public_addr_auto()) cfg.set_ipv6_public_addr_auto(patch.ipv6_public_addr_auto());
  if (checked.prefix) cfg.set_ipv6_public_addr_prefix(*checked.prefix);
  ctx.issue_event(global_ctx::event::ConfigPatched{patch});
  return {};
}

}  // namespace tarnwick::instance
