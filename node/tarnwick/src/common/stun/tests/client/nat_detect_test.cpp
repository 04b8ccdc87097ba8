// The NAT classification rules on records made by hand, the server choice, and the mapped-address query's order of
// servers against scripted servers on loopback.
#include <gtest/gtest.h>

#include "tarnwick/stun_client/nat_detect.hpp"
#include "detect_records.hpp"

namespace tarnwick::stun_client {
namespace {
namespace asio = boost::asio;
using ::common::NatType;

using test_records::resp;
using test_records::sa;

const SocketAddr A = sa("203.0.113.1", 3478), A_port = sa("203.0.113.1", 3479), A_ip = sa("203.0.113.2", 3479);
const SocketAddr B = sa("203.0.113.3", 3478), B_port = sa("203.0.113.3", 3479), B_ip = sa("203.0.113.4", 3479);
const SocketAddr kSource = sa("0.0.0.0", 40000);

StunNatTypeDetectResult udp_result(std::vector<BindRequestResponse> r, std::optional<std::uint16_t> extra_port = {}) {
  StunNatTypeDetectResult out;
  out.transport = StunTransport::Udp;
  out.source_addr = kSource;
  out.stun_resps = std::move(r);
  if (extra_port) out.extra_bind_test = resp(A, A, sa("198.51.100.9", *extra_port));
  return out;
}

StunNatTypeDetectResult tcp_result(std::vector<BindRequestResponse> r, SocketAddr source = sa("10.0.0.2", 40000)) {
  StunNatTypeDetectResult out;
  out.transport = StunTransport::Tcp;
  out.source_addr = source;
  out.stun_resps = std::move(r);
  return out;
}

TEST(NatClassification, Udp) {
  const auto pub = sa("198.51.100.9", 50000), pub_same_port = sa("198.51.100.9", 40000);
  struct Case {
    std::string name;
    StunNatTypeDetectResult result;
    NatType expected;
  };
  const std::vector<Case> cases = {
      {"no answer", udp_result({}), NatType::Unknown},
      {"one responder", udp_result({resp(A, A, pub), resp(A, A, pub)}), NatType::Unknown},
      {"change-ip answer, other port", udp_result({resp(A, A, pub), resp(A, A_ip, pub), resp(B, B, pub)}), NatType::FullCone},
      {"change-ip answer, same port", udp_result({resp(A, A, pub_same_port), resp(A, A_ip, pub_same_port)}), NatType::NoPAT},
      {"mapped equals the wildcard source", udp_result({resp(A, A, kSource), resp(A, A_ip, kSource)}),
       NatType::OpenInternet},
      {"only change-port answers", udp_result({resp(A, A, pub), resp(A, A_port, pub), resp(B, B, pub)}), NatType::Restricted},
      {"only the addresses asked", udp_result({resp(A, A, pub), resp(B, B, pub)}), NatType::PortRestricted},
      {"two public ips", udp_result({resp(A, A, sa("198.51.100.9", 1)), resp(B, B, sa("198.51.100.10", 1))}),
       NatType::Symmetric},
      {"no mapped address", udp_result({resp(A, A, std::nullopt), resp(B, B, std::nullopt)}), NatType::Symmetric},
      {"easy inc", udp_result({resp(A, A, sa("198.51.100.9", 40000)), resp(B, B, sa("198.51.100.9", 40010))}, 40050),
       NatType::SymmetricEasyInc},
      {"easy inc too far", udp_result({resp(A, A, sa("198.51.100.9", 40000)), resp(B, B, sa("198.51.100.9", 40010))}, 40110),
       NatType::Symmetric},
      {"easy dec", udp_result({resp(A, A, sa("198.51.100.9", 40000)), resp(B, B, sa("198.51.100.9", 40010))}, 39950),
       NatType::SymmetricEasyDec},
      {"spread over 15", udp_result({resp(A, A, sa("198.51.100.9", 40000)), resp(B, B, sa("198.51.100.9", 40016))}, 40050),
       NatType::Symmetric},
      {"no extra test", udp_result({resp(A, A, sa("198.51.100.9", 40000)), resp(B, B, sa("198.51.100.9", 40010))}),
       NatType::Symmetric},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_nat_type(c.result), c.expected) << c.name;
}

TEST(NatClassification, Tcp) {
  const auto source = sa("10.0.0.2", 40000);
  struct Case {
    std::string name;
    StunNatTypeDetectResult result;
    NatType expected;
  };
  const std::vector<Case> cases = {
      {"no answer", tcp_result({}), NatType::Unknown},
      {"one server sees the source", tcp_result({resp(A, A, source)}), NatType::OpenInternet},
      {"one server", tcp_result({resp(A, A, sa("198.51.100.9", 1))}), NatType::Unknown},
      {"two mapped", tcp_result({resp(A, A, sa("198.51.100.9", 1)), resp(B, B, sa("198.51.100.9", 2))}), NatType::Symmetric},
      {"none mapped", tcp_result({resp(A, A, std::nullopt), resp(B, B, std::nullopt)}), NatType::Symmetric},
      {"port kept", tcp_result({resp(A, A, sa("198.51.100.9", 40000)), resp(B, B, sa("198.51.100.9", 40000))}),
       NatType::NoPAT},
      {"port changed", tcp_result({resp(A, A, sa("198.51.100.9", 5)), resp(B, B, sa("198.51.100.9", 5))}),
       NatType::FullCone},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_nat_type(c.result), c.expected) << c.name;
}

TEST(NatDetection, ServerChoiceAndAvailableServers) {
  auto last = [](std::size_t n) { return n - 1; };
  EXPECT_EQ(pick_detection_servers({}, last), std::vector<std::string>{});
  EXPECT_EQ(pick_detection_servers({"a"}, last), std::vector<std::string>{"a"});
  EXPECT_EQ(pick_detection_servers({"a", "b"}, last), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pick_detection_servers({"a", "b", "c", "d", "e"}, last), (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(pick_detection_servers({"a", "b", "c", "d", "e"}, [](std::size_t) { return 0; }),
            (std::vector<std::string>{"a", "b", "c"}));
  // Every response counts, mapped or not, in order of first appearance.
  const auto result = udp_result({resp(B, B, std::nullopt), resp(A, A_ip, sa("1.2.3.4", 1)), resp(B, B_port, std::nullopt)});
  EXPECT_EQ(available_stun_servers(result), (std::vector<SocketAddr>{B, A}));
}

}  // namespace
}  // namespace tarnwick::stun_client
