#pragma once
// The configuration interface of one network instance. Every component reads and changes its instance's
// configuration only through these operations; nobody holds a reference into the record.
//
// Contract shared by all operations: any thread may call them; each takes the configuration's one lock for its
// own body only and never waits on anything else while holding it; getters return independent copies; setters
// replace a key's whole value and check nothing unless stated. Only add_proxy_cidr can fail. The slot numbers of
// the interface are given in brackets.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/config/config_records.hpp"
#include "tarnwick/config/network_identity.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::config {

class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;

  // [0] The instance id; on the first call without one, a random version-4 UUID is made and stored under the
  // same hold of the lock, so concurrent first calls agree.
  virtual common::Uuid get_id() = 0;
  virtual void set_id(common::Uuid id) = 0;  // [1]
  // [2] The stored host name, sanitised (control characters dropped, at most 32 characters) and stored back;
  // without one, or when nothing printable is left (the key is then removed), the system host name.
  virtual std::string get_hostname() = 0;
  virtual void set_hostname(std::optional<std::string> hostname) = 0;  // [3] stored unchanged; absent removes
  virtual std::string get_inst_name() = 0;                             // [4] "default" when unset
  virtual void set_inst_name(std::string name) = 0;                    // [5]
  virtual std::optional<std::string> get_netns() = 0;                  // [6]
  virtual void set_netns(std::optional<std::string> netns) = 0;        // [7]
  // [8] The stored text read as "a.b.c.d[/len]"; a length of 32, written or implied, reads as 24. A text that
  // does not parse reads as absent and stays stored.
  virtual std::optional<velmora::net::Ipv4Inet> get_ipv4() = 0;
  // [9] Length 32 is stored as the bare address, any other as "addr/len".
  virtual void set_ipv4(std::optional<velmora::net::Ipv4Inet> address) = 0;
  virtual std::optional<velmora::net::Ipv6Inet> get_ipv6() = 0;          // [10] lengths as written; none means 128
  virtual void set_ipv6(std::optional<velmora::net::Ipv6Inet> address) = 0;  // [11] 128 stored as the bare address
  virtual bool get_ipv6_public_addr_provider() = 0;               // [12] false when unset
  virtual void set_ipv6_public_addr_provider(bool value) = 0;     // [13] stores the explicit value
  virtual bool get_ipv6_public_addr_auto() = 0;                   // [14]
  virtual void set_ipv6_public_addr_auto(bool value) = 0;         // [15]
  // [16] As get_ipv6, but a text with host bits set beyond the length reads as absent.
  virtual std::optional<velmora::net::Ipv6Network> get_ipv6_public_addr_prefix() = 0;
  virtual void set_ipv6_public_addr_prefix(std::optional<velmora::net::Ipv6Network> prefix) = 0;  // [17]
  virtual bool get_dhcp() = 0;                                    // [18]
  virtual void set_dhcp(bool value) = 0;                          // [19]
  // [20] Appends {cidr, mapped, no allow list} unless the same pair is there. A missing list becomes an empty one
  // first, even when the call then fails because the mapped range has another prefix length.
  virtual velmora::Result<void, common::Error> add_proxy_cidr(velmora::net::Ipv4Network cidr,
                                                      std::optional<velmora::net::Ipv4Network> mapped) = 0;
  virtual void remove_proxy_cidr(velmora::net::Ipv4Network cidr) = 0;    // [21] every entry of that range
  virtual void clear_proxy_cidrs() = 0;                           // [22] the key becomes absent
  virtual std::vector<ProxyNetworkConfig> get_proxy_cidrs() = 0;  // [23]
  // [24] The stored identity as stored; without one the default (name "default", empty secret, its digest),
  // which is not stored.
  virtual NetworkIdentity get_network_identity() = 0;
  virtual void set_network_identity(NetworkIdentity identity) = 0;  // [25] stored unchanged, digest included
  virtual std::vector<velmora::net::Url> get_listener_uris() = 0;           // [26] empty when unset
  virtual std::vector<PeerConfig> get_peers() = 0;                   // [27]
  virtual void set_peers(std::vector<PeerConfig> peers) = 0;         // [28]
  virtual std::optional<std::vector<velmora::net::Url>> get_listeners() = 0;  // [29] absent when unset
  virtual void set_listeners(std::vector<velmora::net::Url> listeners) = 0;   // [30]
  virtual std::vector<velmora::net::Url> get_mapped_listeners() = 0;          // [31]
  virtual void set_mapped_listeners(std::optional<std::vector<velmora::net::Url>> listeners) = 0;  // [32]
  virtual std::optional<VpnPortalConfig> get_vpn_portal_config() = 0;                     // [33]
  virtual void set_vpn_portal_config(std::optional<VpnPortalConfig> config) = 0;          // [34]
  // [35] The effective flags; a record that has none (never the case after loading) gives the all-zero record.
  virtual ::common::FlagsInConfig get_flags() = 0;
  virtual void set_flags(::common::FlagsInConfig flags) = 0;           // [36]
  virtual std::vector<velmora::net::IpAddr> get_exit_nodes() = 0;             // [37]
  virtual void set_exit_nodes(std::vector<velmora::net::IpAddr> nodes) = 0;   // [38]
  virtual std::optional<std::vector<velmora::net::Ipv4Network>> get_routes() = 0;  // [39]
  virtual void set_routes(std::optional<std::vector<velmora::net::Ipv4Network>> routes) = 0;  // [40]
  virtual std::optional<velmora::net::Url> get_socks5_portal() = 0;                           // [41]
  virtual void set_socks5_portal(std::optional<velmora::net::Url> url) = 0;                   // [42]
  virtual std::vector<PortForwardConfig> get_port_forwards() = 0;                      // [43]
  virtual void set_port_forwards(std::vector<PortForwardConfig> forwards) = 0;         // [44]
  virtual std::optional<::acl::Acl> get_acl() = 0;                                     // [45]
  virtual void set_acl(std::optional<::acl::Acl> acl) = 0;                             // [46]
  virtual std::vector<std::string> get_tcp_whitelist() = 0;                            // [47]
  virtual void set_tcp_whitelist(std::vector<std::string> whitelist) = 0;              // [48]
  virtual std::vector<std::string> get_udp_whitelist() = 0;                            // [49]
  virtual void set_udp_whitelist(std::vector<std::string> whitelist) = 0;              // [50]
  // [51] Absent when unset: the built-in servers are not filled in here.
  virtual std::optional<std::vector<std::string>> get_stun_servers() = 0;
  virtual void set_stun_servers(std::optional<std::vector<std::string>> servers) = 0;     // [52]
  virtual std::optional<std::vector<std::string>> get_stun_servers_v6() = 0;              // [53]
  virtual void set_stun_servers_v6(std::optional<std::vector<std::string>> servers) = 0;  // [54]
  virtual std::optional<::common::SecureModeConfig> get_secure_mode() = 0;                // [55]
  virtual void set_secure_mode(std::optional<::common::SecureModeConfig> config) = 0;     // [56]
  virtual std::optional<std::filesystem::path> get_credential_file() = 0;                 // [57]
  virtual void set_credential_file(std::optional<std::filesystem::path> path) = 0;        // [58]
  // [59] True exactly when `source` holds "webhook".
  virtual bool get_origin_flag() = 0;
  // [60] True stores a `source` of kind "webhook", false removes `source`.
  virtual void set_origin_flag(bool from_webhook) = 0;
  // [61] The whole configuration as TOML, in declaration order, without values equal to built-in defaults.
  virtual std::string dump() = 0;
};

}  // namespace tarnwick::config
