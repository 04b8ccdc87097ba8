#pragma once
// The references the mesh's data path is measured against, between the same two namespaces: a WireGuard tunnel
// made by Debian's wireguard-go and wireguard-tools, and the bare veth pair at the tunnel's inner MTU with its
// offloads off (ethtool), so that neither side gets segmentation the other lacks. A third, the minimal forwarder,
// is the floor of any user-space tunnel on the machine: what TUN and UDP alone cost.

#include <memory>
#include <string>
#include <thread>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"

namespace tarnwick::mesh_lab {

// One wireguard-go process per side, each with an interface name of this process's own (its control socket under
// /var/run/wireguard is named after it, and that directory is shared by every namespace). The destructor stops both
// by pid and removes their sockets.
class WireguardGoLink {
 public:
  struct Side {
    velmora::testing::NetNs* ns = nullptr;
    std::string underlay_ip;  // an address of the namespace the other side can reach
    std::string inner_cidr;   // the tunnel's own address, e.g. "10.90.0.1/24"
  };
  WireguardGoLink(Side a, Side b, int inner_mtu);
  ~WireguardGoLink();
  WireguardGoLink(const WireguardGoLink&) = delete;
  WireguardGoLink& operator=(const WireguardGoLink&) = delete;

  const std::string& ifname_a() const { return if_a_; }
  const std::string& ifname_b() const { return if_b_; }
  int pid_a() const;
  int pid_b() const;

 private:
  void start_side(const Side& self, const std::string& ifname, std::unique_ptr<velmora::testing::BackgroundProcess>& process);
  Side a_, b_;
  std::string if_a_, if_b_;
  std::unique_ptr<velmora::testing::BackgroundProcess> process_a_, process_b_;
};

// The least a user-space tunnel does: one thread per side, inside its namespace, that moves every packet the
// kernel sends out of a TUN device into a UDP datagram to the other side and every datagram back into the TUN
// device, one system call per packet, with no header, cipher, queue or task of its own; its threads wait as a
// node's thread does (a short spin before they sleep). Its round trip against the bare veth's shows what the TUN
// devices, the UDP sockets and the wake-ups cost before any tunnel's own work.
class MinimalForwarderLink {
 public:
  struct Side {
    velmora::testing::NetNs* ns = nullptr;
    std::string underlay_ip;  // this side's address on the link between the namespaces
    std::string inner_cidr;   // the TUN device's address, e.g. "10.91.0.1/24"
  };
  // Both TUN devices are up with their addresses when the constructor returns; throws TestSetupError otherwise.
  MinimalForwarderLink(Side a, Side b, int inner_mtu);
  ~MinimalForwarderLink();
  MinimalForwarderLink(const MinimalForwarderLink&) = delete;
  MinimalForwarderLink& operator=(const MinimalForwarderLink&) = delete;

 private:
  struct Forwarder;
  std::unique_ptr<Forwarder> a_, b_;
};

// Sets `ifname` in `ns` to `mtu` and turns off its segmentation and receive offloads (tso, gso, gro).
void plain_veth(const velmora::testing::NetNs& ns, const std::string& ifname, int mtu);

}  // namespace tarnwick::mesh_lab
