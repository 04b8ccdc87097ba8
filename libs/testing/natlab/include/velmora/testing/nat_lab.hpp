#pragma once
// A small internet of network namespaces with NATs of every kind, for the tests of NAT discovery, port mapping
// and hole punching.
//
//   NatLab lab("ntd");                            // the internet: one bridge on 198.51.100.0/24
//   auto& pub = lab.add_public_host("pub");       // a host on the bridge, no NAT
//   auto& lan = lab.add_nat_host("sym", NatKind::Symmetric);  // a host behind its own router
//   lan.ns.in([&] { ... });                       // sockets made here live behind that router
//
// Two STUN servers (Debian's coturn, STUN only) stand on the bridge: the first on .1 and .2, the second on .3 and
// .4, each on ports 3478 and 3479, so both honour CHANGE-REQUEST. Ask .1 and .3 (stun_servers()): asking a server's
// other address would open a restricted NAT to that server's change-IP answers.
//
// A NAT host is 10.<n>.0.2/24 behind a router that is 10.<n>.0.1 on its LAN and 198.51.100.<100+n> on the bridge;
// its nftables rules (inside the router's namespace) give the kind below. Every router drops new inbound
// connections to itself on the WAN (a router that answered stray SYNs with RST would defeat TCP simultaneous open).
// Everything is removed when the lab goes, also when a test failed; the coturns are ended by their pids.
//
// Needs root and coturn (turnserver); without them the constructor throws TestSetupError with the reason.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::testing {

enum class NatKind {
  FullCone,             // masquerade, and every inbound UDP port goes to the host: ports kept (NoPAT)
  FullConeTranslating,  // the host's ports 40000-40099 leave as 50000-50099 and come back: FullCone
  Restricted,           // as FullCone, inbound only from addresses the host has sent to
  PortRestricted,       // masquerade
  SymmetricEasyInc,     // each new UDP mapping takes the next port up from 30000
  SymmetricEasyDec,     // each new UDP mapping takes the next port down from 40000
  Symmetric,            // masquerade with random ports
};
std::string_view nat_kind_name(NatKind kind);

struct LabHost {
  NetNs& ns;
  std::string address;                  // the host's own IPv4 address
  std::string public_address;           // what the internet sees (the router's WAN address behind a NAT)
  NetNs* router = nullptr;              // none for a public host
};

class NatLab {
 public:
  explicit NatLab(std::string_view hint);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // "198.51.100.1:3478" and "198.51.100.3:3478".
  std::vector<std::string> stun_servers() const;
  // The namespace holding the bridge (the internet's wire).
  NetNs& internet() { return *internet_; }
  NetLab& net() { return lab_; }

  LabHost& add_public_host(std::string_view hint);
  LabHost& add_nat_host(std::string_view hint, NatKind kind);

  // The nftables rules a router of `kind` gets (for the lab's documentation and its tests).
  static std::string nat_rules(NatKind kind, const std::string& wan_address, const std::string& host_address);

 private:
  std::string attach_to_bridge(NetNs& ns, const std::string& address);

  NetLab lab_;
  TempDir dir_;
  NetNs* internet_ = nullptr;
  std::vector<std::unique_ptr<BackgroundProcess>> servers_;
  std::vector<std::unique_ptr<LabHost>> hosts_;
  int next_public_ = 10;
  int next_router_ = 1;
  int next_port_ = 0;
};

}  // namespace velmora::testing
