// The collector's NAT types behind every NAT of the lab (nftables routers, coturn STUN servers on the lab's
// internet), the types that coturn's discovery tool confirms for the same routers in the lab's own test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarnwick/stun_client/stun_info_collector.hpp"
#include "velmora/testing/nat_lab.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using ::common::NatType;
using velmora::testing::NatKind;

constexpr auto kDetectUnderLoad = std::chrono::seconds(90);

// Runs a collector in `host`'s namespace until both types are known; the StunInfo then.
::common::StunInfo detect_from(velmora::testing::NatLab& lab, velmora::testing::LabHost& host) {
  return host.ns.in([&] {
    asio::io_context io;
    auto collector = std::make_shared<StunInfoCollector>(lab.stun_servers(), lab.stun_servers(),
                                                         std::vector<std::string>{}, io.get_executor());
    ::common::StunInfo info;
    velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        info = collector->get_stun_info();
        if (info.udp_nat_type() != NatType::Unknown && info.tcp_nat_type() != NatType::Unknown) co_return;
        co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
      }
    }(), {.limit = kDetectUnderLoad, .after_done = velmora::testing::AfterDone::Stop});
    collector.reset();
    return info;
  });
}

TEST(NatDetectNatLab, AgreesWithTheLabOnEveryKind) {
  struct Case {
    std::optional<NatKind> kind;  // none: a host on the lab's internet
    NatType udp;
    NatType tcp;
  };
  const std::vector<Case> cases = {
      {std::nullopt, NatType::NoPAT, NatType::OpenInternet},
      {NatKind::FullCone, NatType::NoPAT, NatType::NoPAT},
      {NatKind::FullConeTranslating, NatType::FullCone, NatType::NoPAT},
      {NatKind::Restricted, NatType::Restricted, NatType::NoPAT},
      {NatKind::PortRestricted, NatType::PortRestricted, NatType::NoPAT},
      {NatKind::SymmetricEasyInc, NatType::SymmetricEasyInc, NatType::NoPAT},
      {NatKind::SymmetricEasyDec, NatType::SymmetricEasyDec, NatType::NoPAT},
      {NatKind::Symmetric, NatType::Symmetric, NatType::Symmetric},
  };
  velmora::testing::NatLab lab("ndl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind ? std::string(velmora::testing::nat_kind_name(*c.kind)) : std::string("no NAT"));
    auto& host = c.kind ? lab.add_nat_host("ndh", *c.kind) : lab.add_public_host("ndp");
    const auto info = detect_from(lab, host);
    EXPECT_EQ(info.udp_nat_type(), c.udp) << info.ShortDebugString();
    EXPECT_EQ(info.tcp_nat_type(), c.tcp) << info.ShortDebugString();
    ASSERT_GE(info.public_ip_size(), 1);
    EXPECT_EQ(info.public_ip(0), host.public_address);
  }
}

}  // namespace
}  // namespace tarnwick::stun_client
