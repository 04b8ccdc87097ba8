#include "tarnwick/mesh_lab/reference_links.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "velmora/base/trim.hpp"
#include "velmora/testing/setup_error.hpp"

namespace tarnwick::mesh_lab {

using velmora::testing::NetNs;
using velmora::testing::TestSetupError;

namespace {

constexpr const char* kControlDir = "/var/run/wireguard";

std::string control_socket(const std::string& ifname) { return std::string(kControlDir) + "/" + ifname + ".sock"; }

// "wgv" + pid + a letter + a counter: unique among the processes of the machine, at most 15 bytes.
std::string unique_ifname(char side) {
  static std::atomic<int> next{0};
  return "wgv" + std::to_string(::getpid() % 1000000) + side + std::to_string(next++ % 100);
}

}  // namespace

void WireguardGoLink::start_side(const Side& self, const std::string& ifname,
                                 std::unique_ptr<velmora::testing::BackgroundProcess>& process) {
  std::filesystem::remove(control_socket(ifname));
  process = std::make_unique<velmora::testing::BackgroundProcess>(
      self.ns->wrap({"wireguard-go", "-f", ifname}),
      std::map<std::string, std::string>{{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}});
  for (int i = 0; i < 200 && !std::filesystem::exists(control_socket(ifname)); ++i) {
    if (!process->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(control_socket(ifname))) {
    throw TestSetupError("wireguard-go did not make " + control_socket(ifname) + " (is wireguard-go installed?)");
  }
}

WireguardGoLink::WireguardGoLink(Side a, Side b, int inner_mtu)
    : a_(std::move(a)), b_(std::move(b)), if_a_(unique_ifname('a')), if_b_(unique_ifname('b')) {
  start_side(a_, if_a_, process_a_);
  start_side(b_, if_b_, process_b_);
  const std::string key_a = std::string(velmora::trim_ascii_whitespace(a_.ns->command({"wg", "genkey"})));
  const std::string key_b = std::string(velmora::trim_ascii_whitespace(b_.ns->command({"wg", "genkey"})));
  velmora::testing::ProcessOptions with_a, with_b;
  with_a.stdin_text = key_a;
  with_b.stdin_text = key_b;
  const std::string pub_a = std::string(velmora::trim_ascii_whitespace(a_.ns->run({"wg", "pubkey"}, with_a).out));
  const std::string pub_b = std::string(velmora::trim_ascii_whitespace(b_.ns->run({"wg", "pubkey"}, with_b).out));
  const auto configure = [&](const Side& self, const std::string& ifname, const std::string& key,
                             const std::string& peer_pub, const Side& peer) {
    // wg reads the private key from a file; /dev/stdin keeps it off the disk.
    velmora::testing::ProcessOptions with_key;
    with_key.stdin_text = key;
    const std::string peer_inner = peer.inner_cidr.substr(0, peer.inner_cidr.find('/'));
    const auto r = self.ns->run({"wg", "set", ifname, "private-key", "/dev/stdin", "listen-port", "51820", "peer",
                                 peer_pub, "allowed-ips", peer_inner + "/32", "endpoint", peer.underlay_ip + ":51820"},
                                with_key);
    if (r.exit_code != 0) throw TestSetupError("wg set " + ifname + ": " + r.err);
    self.ns->command({"ip", "addr", "add", self.inner_cidr, "dev", ifname});
    self.ns->command({"ip", "link", "set", ifname, "mtu", std::to_string(inner_mtu), "up"});
  };
  configure(a_, if_a_, key_a, pub_b, b_);
  configure(b_, if_b_, key_b, pub_a, a_);
}

WireguardGoLink::~WireguardGoLink() {
  // Each process by its own pid (BackgroundProcess), then whatever socket it left behind.
  process_a_.reset();
  process_b_.reset();
  std::error_code ignored;
  std::filesystem::remove(control_socket(if_a_), ignored);
  std::filesystem::remove(control_socket(if_b_), ignored);
}

int WireguardGoLink::pid_a() const { return process_a_ ? process_a_->pid() : -1; }
int WireguardGoLink::pid_b() const { return process_b_ ? process_b_->pid() : -1; }

void plain_veth(const NetNs& ns, const std::string& ifname, int mtu) {
  ns.command({"ip", "link", "set", ifname, "mtu", std::to_string(mtu)});
  ns.command({"ethtool", "-K", ifname, "tso", "off", "gso", "off", "gro", "off"});
}

}  // namespace tarnwick::mesh_lab
