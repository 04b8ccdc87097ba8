/*
 * Builds a small test internet out of network namespaces: one bridge, two STUN servers on it, and
 * hosts attached either directly or behind a router that translates addresses. The constructor
 * lays the bridge and starts the servers, so hosts can be added only afterwards. Each host or
 * router reaches the bridge through the same helper, while running counters hand out port names
 * and addresses. What kind of NAT a router is depends solely on the nftables text generated for it
 * and loaded inside its namespace.
 */
#include "velmora/testing/nat_lab.hpp"

#include <fstream>
#include <sstream>

#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {
namespace {

constexpr const char* kBridge = "inet0";

// Gives the elements of an nftables map, keys rising by one and values by `step`: (40000, 50000,
// 100, 1) starts "40000 : 50000, 40001 : 50001", and (0, 40000, 1024, -1) ends with "1023 :
// 38977".
std::string port_map(int from, int to, int count, int step) {
  std::ostringstream out;
  for (int i = 0; i < count; ++i) out << (i ? ", " : "") << from + i << " : " << to + step * i;
  return out.str();
}

// Drops what arrives new on the WAN for the router itself; forwards the rest.
std::string router_filter() {
  return "table ip natlab_filter {\n"
         "  chain input { type filter hook input priority 0; policy accept;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "}\n";
}

void check(const ProcessResult& r, const std::string& what) {
  if (r.exit_code != 0) throw TestSetupError(what + " failed: " + r.err + r.out);
}

}  // namespace

std::string_view nat_kind_name(NatKind kind) {
  switch (kind) {
    case NatKind::FullCone: return "FullCone";
    case NatKind::FullConeTranslating: return "FullConeTranslating";
    case NatKind::Restricted: return "Restricted";
    case NatKind::PortRestricted: return "PortRestricted";
    case NatKind::SymmetricEasyInc: return "SymmetricEasyInc";
    case NatKind::SymmetricEasyDec: return "SymmetricEasyDec";
    case NatKind::Symmetric: return "Symmetric";
  }
  return "?";
}

std::string NatLab::nat_rules(NatKind kind, const std::string& wan, const std::string& host) {
  std::ostringstream t;
  t << router_filter();
  t << "table ip natlab {\n";
  if (kind == NatKind::Restricted) {
    // The addresses the host has sent to, filled as its packets pass.
    t << "  set contacted { type ipv4_addr; flags dynamic,timeout; timeout 10m; }\n"
      << "  chain forward { type filter hook forward priority 0; policy accept;\n"
      << "    oifname \"wan\" meta l4proto udp update @contacted { ip daddr }\n"
      << "  }\n";
  }
  // Kinds without a rule in this chain let in only replies to tracked connections; other packets
  // stay addressed to the router, where the input filter drops them.
  t << "  chain pre { type nat hook prerouting priority -100; policy accept;\n";
  switch (kind) {
    case NatKind::FullCone:
      t << "    iifname \"wan\" udp dport 1024-65535 dnat to " << host << "\n";
      break;
    case NatKind::Restricted:
      // Only the source address is compared, so a peer the host has contacted may answer from any
      // port.
      t << "    iifname \"wan\" ip saddr @contacted udp dport 1024-65535 dnat to " << host << "\n";
      break;
    case NatKind::FullConeTranslating:
      t << "    iifname \"wan\" udp dport 50000-50099 dnat to " << host << " : udp dport map { "
        << port_map(50000, 40000, 100, 1) << " }\n";
      break;
    default:
      break;
  }
  t << "  }\n";
  t << "  chain post { type nat hook postrouting priority 100; policy accept;\n";
  switch (kind) {
    case NatKind::FullConeTranslating:
      // A source port outside 40000-40099 has no map entry, so this rule does not match and the
      // packet falls through to masquerade.
      t << "    oifname \"wan\" meta l4proto udp snat to " << wan << " : udp sport map { " << port_map(40000, 50000, 100, 1)
        << " }\n";
      break;
    case NatKind::SymmetricEasyInc:
      // A nat chain sees just the first packet of a connection, so the counter moves once per
      // mapping: 30000, 30001, up to 31023, then 30000 again.
      t << "    oifname \"wan\" meta l4proto udp snat to " << wan << " : numgen inc mod 1024 map { "
        << port_map(0, 30000, 1024, 1) << " }\n";
      break;
    case NatKind::SymmetricEasyDec:
      t << "    oifname \"wan\" meta l4proto udp snat to " << wan << " : numgen inc mod 1024 map { "
        << port_map(0, 40000, 1024, -1) << " }\n";
      break;
    default:
      break;
  }
  // Emitted for every kind: it catches what no snat rule above took, such as TCP.
  t << "    oifname \"wan\" masquerade" << (kind == NatKind::Symmetric ? " random" : "") << "\n";
  t << "  }\n";
  t << "}\n";
  return t.str();
}

NatLab::NatLab(std::string_view hint) {
  internet_ = &lab_.add_namespace(std::string(hint) + "i");
  lab_.add_bridge(*internet_, kBridge);
  // Two coturns, each in a namespace of its own with two addresses on the bridge.
  for (int server = 0; server < 2; ++server) {
    auto& ns = lab_.add_namespace(std::string(hint) + "s" + std::to_string(server));
    // Server 0 gets .1 and .2, server 1 gets .3 and .4.
    const std::string first = "198.51.100." + std::to_string(1 + 2 * server);
    const std::string second = "198.51.100." + std::to_string(2 + 2 * server);
    const std::string ifname = attach_to_bridge(ns, first);
    lab_.add_address(ns, ifname, second + "/24");
    const auto log = (dir_ / ("turn" + std::to_string(server) + ".log")).string();
    servers_.push_back(std::make_unique<BackgroundProcess>(ns.wrap(
        {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", first, "-L", second,
         "--listening-port", "3478", "--alt-listening-port", "3479", "--relay-threads", "1", "--no-stdout-log",
         "--log-file=" + log, "--simple-log",
         "--pidfile=" + (dir_ / ("turn" + std::to_string(server) + ".pid")).string()})));
    ns.wait_listening(3478, NetNs::Transport::Udp, "coturn (turnserver) on " + first);
    ns.wait_listening(3479, NetNs::Transport::Udp, "coturn's other port on " + first);
    ns.wait_listening(3478, NetNs::Transport::Tcp, "coturn over TCP on " + first);
  }
}

NatLab::~NatLab() {
  // If the constructor throws, this does not run; the members' own destructors then end the
  // children, before the directory and the namespaces go.
  for (auto& s : servers_) s->stop();
}

std::vector<std::string> NatLab::stun_servers() const { return {"198.51.100.1:3478", "198.51.100.3:3478"}; }

std::string NatLab::attach_to_bridge(NetNs& ns, const std::string& address) {
  // All bridge-side ends share one namespace and need distinct names; "wan" can repeat because
  // each sits in its own namespace, and the nftables rules match on that name.
  const std::string port = "p" + std::to_string(next_port_++);
  lab_.add_veth(ns, "wan", *internet_, port);
  lab_.attach(*internet_, port, kBridge);
  lab_.add_address(ns, "wan", address + "/24");
  return "wan";
}

LabHost& NatLab::add_public_host(std::string_view hint) {
  auto& ns = lab_.add_namespace(hint);
  // Public hosts count up from .10 and routers from .101, so the ranges stay apart up to .100.
  const std::string address = "198.51.100." + std::to_string(next_public_++);
  attach_to_bridge(ns, address);
  // Held by pointer so that references returned earlier survive growth of the vector.
  hosts_.push_back(std::make_unique<LabHost>(LabHost{ns, address, address, nullptr}));
  return *hosts_.back();
}

LabHost& NatLab::add_nat_host(std::string_view hint, NatKind kind) {
  const int n = next_router_++;
  auto& router = lab_.add_namespace(std::string(hint) + "r");
  auto& host = lab_.add_namespace(hint);
  const std::string wan = "198.51.100." + std::to_string(100 + n);
  const std::string lan_prefix = "10." + std::to_string(n) + ".0.";
  attach_to_bridge(router, wan);
  lab_.add_veth(router, "lan", host, "eth0");
  lab_.add_address(router, "lan", lan_prefix + "1/24");
  lab_.add_address(host, "eth0", lan_prefix + "2/24");
  lab_.add_route(host, "default", lan_prefix + "1");
  lab_.enable_forwarding(router);
  if (kind == NatKind::FullConeTranslating) {
    // Keeps automatically chosen source ports inside the range the translating map covers.
    check(host.run({"sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=40000 40099"}), "port range of " + host.name());
  }
  const auto rules = (dir_ / ("rules-" + host.name() + ".nft")).string();
  {
    // The scope closes the stream, so the rules are on disk before nft reads them.
    std::ofstream out(rules);
    out << nat_rules(kind, wan, lan_prefix + "2");
  }
  check(router.run({"nft", "-f", rules}), "nftables rules of " + router.name());
  hosts_.push_back(std::make_unique<LabHost>(LabHost{host, lan_prefix + "2", wan, &router}));
  return *hosts_.back();
}

}  // namespace velmora::testing
