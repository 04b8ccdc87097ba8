#pragma once

// The node's command line: the global options, the network options of one instance, their environment twins and
// help texts, and the records they are read into.

#include <span>
#include <string>
#include <vector>

#include "tarnwick/core/command_line.hpp"
#include "tarnwick/core/option_kinds.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::core {

// field, short letter (0: none), kind; in help order.
#define TARNWICK_NETWORK_OPTIONS(X)          \
  X(network_name, 0, Text)                   \
  X(network_secret, 0, Text)                 \
  X(ipv4, 'i', Text)                         \
  X(ipv6, 0, Text)                           \
  X(ipv6_public_addr_provider, 0, Switch)    \
  X(ipv6_public_addr_auto, 0, Switch)        \
  X(ipv6_public_addr_prefix, 0, Text)        \
  X(dhcp, 'd', Switch)                       \
  X(peers, 'p', ListAny)                     \
  X(external_node, 'e', Text)                \
  X(proxy_networks, 'n', ListOne)            \
  X(listeners, 'l', ListAny)                 \
  X(mapped_listeners, 0, ListAny)            \
  X(no_listener, 0, Flag)                    \
  X(hostname, 0, Text)                       \
  X(instance_name, 'm', Text)                \
  X(vpn_portal, 0, Text)                     \
  X(default_protocol, 0, Text)               \
  X(disable_encryption, 'u', Switch)         \
  X(encryption_algorithm, 0, Algorithm)      \
  X(multi_thread, 0, Switch)                 \
  X(multi_thread_count, 0, U32)              \
  X(disable_ipv6, 0, Switch)                 \
  X(dev_name, 0, Text)                       \
  X(mtu, 0, U16)                             \
  X(latency_first, 0, Switch)                \
  X(exit_nodes, 0, Addresses)                \
  X(enable_exit_node, 0, Switch)             \
  X(proxy_forward_by_system, 0, Switch)      \
  X(no_tun, 0, Switch)                       \
  X(use_user_stack, 0, Switch)               \
  X(manual_routes, 0, OptionalListAny)       \
  X(relay_network_whitelist, 0, OptionalListAny) \
  X(p2p_only, 0, Switch)                     \
  X(lazy_p2p, 0, Switch)                     \
  X(disable_p2p, 0, Switch)                  \
  X(disable_udp_hole_punching, 0, Switch)    \
  X(disable_tcp_hole_punching, 0, Switch)    \
  X(disable_sym_hole_punching, 0, Switch)    \
  X(disable_upnp, 0, Switch)                 \
  X(enable_udp_broadcast_relay, 0, Switch)   \
  X(relay_all_peer_rpc, 0, Switch)           \
  X(need_p2p, 0, Switch)                     \
  X(socks5, 0, U16)                          \
  X(compression, 0, Text)                    \
  X(bind_device, 0, SwitchValue)             \
  X(enable_kcp_proxy, 0, Switch)             \
  X(disable_kcp_input, 0, Switch)            \
  X(enable_quic_proxy, 0, Switch)            \
  X(disable_quic_input, 0, Switch)           \
  X(port_forward, 0, Urls)                   \
  X(accept_dns, 0, SwitchValue)              \
  X(tld_dns_zone, 0, Text)                   \
  X(private_mode, 0, SwitchValue)            \
  X(foreign_relay_bps_limit, 0, U64)         \
  X(instance_recv_bps_limit, 0, U64)         \
  X(tcp_whitelist, 0, ListAny)               \
  X(udp_whitelist, 0, ListAny)               \
  X(disable_relay_kcp, 0, Switch)            \
  X(disable_relay_quic, 0, Switch)           \
  X(enable_relay_foreign_network_kcp, 0, Switch)  \
  X(enable_relay_foreign_network_quic, 0, Switch) \
  X(stun_servers, 0, OptionalListAny)        \
  X(stun_servers_v6, 0, OptionalListAny)     \
  X(secure_mode, 0, Switch)                  \
  X(local_private_key, 0, Text)              \
  X(local_public_key, 0, Text)               \
  X(credential, 0, Text)                     \
  X(credential_file, 0, Path)

#define TARNWICK_DECLARE_FIELD(field, letter, kind_name) kind::kind_name::type field{};

struct NetworkOptions {
  TARNWICK_NETWORK_OPTIONS(TARNWICK_DECLARE_FIELD)

  // Appends the 69 options, in help order, with their twins read from the environment now.
  static void add_to_command(Command& command, std::string_view locale);
  static NetworkOptions from_matches(const Matches& matches);
};

struct LoggingOptions {
  kind::Text::type console_log_level;
  kind::Text::type file_log_level;
  kind::Text::type file_log_dir;
  kind::U64::type file_log_size;  // megabytes
  kind::Usize::type file_log_count;
};

struct RpcPortalOptions {
  kind::Text::type rpc_portal;
  kind::OptionalNetworks::type rpc_portal_whitelist;
};

struct Cli {
  kind::Text::type config_server;
  kind::Text::type machine_id;
  kind::OptionalPathsSome::type config_file;
  kind::Path::type config_dir;
  NetworkOptions network_options;
  LoggingOptions logging_options;
  RpcPortalOptions rpc_portal_options;
  kind::Shell::type gen_autocomplete;
  bool check_config = false;
  bool daemon = false;
  bool disable_env_parsing = false;

  // The whole command, twins read from the process environment and help texts looked up in `locale` now.
  static Command command(std::string_view locale);
  // Parses `arguments` (program path first) against command(locale).
  static velmora::Result<std::pair<Cli, Matches>, ParseExit> parse(std::span<const std::string> arguments,
                                                                    std::string_view locale);
};

// The version text: the release, a dash, the build's eight hex digits and a tilde.
std::string version_text();

}  // namespace tarnwick::core
