#pragma once
// A NatLab host behind a masquerading router that runs Debian's miniupnpd (nftables backend) on its LAN, serving
// IGD:2 and NAT-PMP: for the port-mapping tests and the benchmark. The daemon is stopped by its pid when the lab
// goes; its chains live in the router's namespace.

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "velmora/testing/nat_lab.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::upnp::testing {

// A NatLab host behind a masquerading router that runs miniupnpd on its LAN.
class MiniupnpdLab {
 public:
  explicit MiniupnpdLab(bool enable_upnp)
      : lab_("upm"), host_(lab_.add_nat_host("h", velmora::testing::NatKind::PortRestricted)),
        outside_(lab_.add_public_host("o")), bare_(lab_.add_nat_host("b", velmora::testing::NatKind::PortRestricted)) {
    auto& router = *host_.router;
    // The chains miniupnpd fills, from our own script (its own init script writes a fixed file under /tmp).
    const auto rules = dir_ / "miniupnpd.nft";
    std::ofstream(rules) << "table inet miniupnpd {\n"
                            "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                            "  chain miniupnpd { }\n"
                            "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
                            " jump prerouting_miniupnpd; }\n"
                            "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
                            " jump postrouting_miniupnpd; }\n"
                            "  chain prerouting_miniupnpd { }\n"
                            "  chain postrouting_miniupnpd { }\n"
                            "}\n";
    router.command({"nft", "-f", rules.string()});
    const auto lan = host_.address.substr(0, host_.address.rfind('.')) + ".0/24";
    const auto conf = dir_ / "miniupnpd.conf";
    // ext_ip: miniupnpd refuses a reserved WAN address, so it is told one it only reports in its answers.
    std::ofstream(conf) << "ext_ifname=wan\nlistening_ip=lan\next_ip=11.77.2.1\nport=0\n"
                        << "enable_upnp=" << (enable_upnp ? "yes" : "no") << "\nenable_natpmp=yes\n"
                        << "secure_mode=yes\nsystem_uptime=no\nnotify_interval=60\nclean_ruleset_interval=0\n"
                        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                        << "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\n"
                        << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                        << "allow 1024-65535 " << lan << " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    daemon_.emplace(router.wrap({"/usr/sbin/miniupnpd", "-d", "-f", conf.string(), "-P", (dir_ / "pid").string()}),
                    std::map<std::string, std::string>{}, (dir_ / "miniupnpd.out").string(),
                    (dir_ / "miniupnpd.err").string());
    router.wait_listening(5351, velmora::testing::NetNs::Transport::Udp, "miniupnpd NAT-PMP");
    if (enable_upnp) router.wait_listening(1900, velmora::testing::NetNs::Transport::Udp, "miniupnpd SSDP");
  }

  std::string rules() const { return host_.router->command({"nft", "list", "table", "inet", "miniupnpd"}); }
  bool has_dnat(std::uint16_t port) const {
    const auto text = rules();
    return text.find("dport " + std::to_string(port) + " dnat") != std::string::npos &&
           text.find(host_.address) != std::string::npos;
  }
  velmora::testing::LabHost& host() { return host_; }
  velmora::testing::LabHost& outside() { return outside_; }
  // A second host behind a router of its own that runs no gateway daemon.
  velmora::testing::LabHost& bare() { return bare_; }
  std::vector<std::string> stun_servers() const { return lab_.stun_servers(); }
  std::string daemon_log() const {
    std::ifstream in(dir_ / "miniupnpd.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  velmora::testing::TempDir dir_{"upnp-miniupnpd"};
  velmora::testing::NatLab lab_;
  velmora::testing::LabHost& host_;
  velmora::testing::LabHost& outside_;
  velmora::testing::LabHost& bare_;
  std::optional<velmora::testing::BackgroundProcess> daemon_;
};

}  // namespace tarnwick::upnp::testing
