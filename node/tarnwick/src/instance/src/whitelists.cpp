#include "tarnwick/instance/whitelists.hpp"

#include "tarnwick/instance/port_list.hpp"

namespace tarnwick::instance {
namespace {

void add_rule(::acl::Chain& chain, std::string name, std::string description, std::uint32_t priority,
              ::acl::Protocol protocol, const std::vector<std::string>& ports, ::acl::Action action, bool stateful) {
  auto& rule = *chain.add_rules();
  rule.set_name(std::move(name));
  rule.set_description(std::move(description));
  rule.set_priority(priority);
  rule.set_enabled(true);
  rule.set_protocol(protocol);
  for (const auto& p : ports) rule.add_ports(p);
  rule.set_action(action);
  rule.set_stateful(stateful);
}

}  // namespace

velmora::Result<std::optional<::acl::Acl>, common::Error> build_acl_with_whitelists(config::ConfigLoader& config) {
  auto acl = config.get_acl();
  const auto tcp = config.get_tcp_whitelist();
  const auto udp = config.get_udp_whitelist();
  if (tcp.empty() && udp.empty()) return acl;

  ::acl::Chain chain;
  chain.set_name("inbound_whitelist");
  chain.set_chain_type(::acl::Inbound);
  chain.set_description("Auto-generated inbound whitelist from CLI");
  chain.set_enabled(true);
  chain.set_default_action(::acl::Allow);
  const std::vector<std::string> all_ports = {"0-65535"};
  if (!tcp.empty()) {
    VELMORA_TRY(auto ports, parse_port_list(tcp));
    add_rule(chain, "tcp_whitelist", "Auto-generated TCP whitelist rule", 1000, ::acl::Tcp, ports, ::acl::Allow, true);
    add_rule(chain, "tcp_whitelist_deny_other", "Auto-generated TCP whitelist rule to deny other ports", 0,
             ::acl::Tcp, all_ports, ::acl::Drop, false);
  }
  if (!udp.empty()) {
    VELMORA_TRY(auto ports, parse_port_list(udp));
    add_rule(chain, "udp_whitelist", "Auto-generated UDP whitelist rule", chain.rules_size() > 0 ? 999 : 1000,
             ::acl::Udp, ports, ::acl::Allow, false);
    add_rule(chain, "udp_whitelist_deny_other", "Auto-generated UDP whitelist rule to deny other ports", 0,
             ::acl::Udp, all_ports, ::acl::Drop, false);
  }
  if (acl && acl->has_acl_v1()) {
    *acl->mutable_acl_v1()->add_chains() = std::move(chain);
    return acl;
  }
  ::acl::Acl built;
  *built.mutable_acl_v1()->add_chains() = std::move(chain);
  built.mutable_acl_v1()->mutable_group();
  return std::optional<::acl::Acl>(std::move(built));
}

}  // namespace tarnwick::instance
