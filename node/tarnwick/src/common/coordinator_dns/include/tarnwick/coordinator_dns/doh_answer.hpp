#pragma once
// The coordinator name fallback's pure parts: the reader of a DNS-over-HTTPS answer in its JSON form (the frame,
// the CNAME chain from the coordinator's name, the A records on it), the test of a usable public IPv4 address,
// and the merge of the resolver's addresses into a caller's socket address list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "velmora/base/result.hpp"

namespace tarnwick::coordinator_dns {

using SocketAddr = boost::asio::ip::tcp::endpoint;

inline constexpr std::size_t kMaxBody = 16384;
inline constexpr std::size_t kMaxAnswers = 32;
inline constexpr int kMaxCnamePasses = 8;
inline constexpr std::size_t kMaxAddresses = 4;
inline constexpr std::uint32_t kMaxLifetimeSeconds = 300;

struct DohAnswer {
  std::vector<boost::asio::ip::address_v4> addresses;  // 1 to 4, distinct, in answer order
  std::uint32_t lifetime_seconds = 0;                  // the smallest TTL of the records used, at most 300
};

// Reads `body` (one JSON value) as the resolver's answer for `host` (lower case); the error names the first rule
// the answer misses.
velmora::Result<DohAnswer, std::string> read_doh_answer(std::string_view body, std::string_view host);

// False for the private, shared, loopback, link-local, documentation, benchmarking, multicast and reserved ranges.
bool is_usable_public_ipv4(const boost::asio::ip::address_v4& address);

// True for 198.18.0.0/15, the range whose addresses the fallback replaces.
bool is_placeholder_ipv4(const boost::asio::ip::address_v4& address);

// `addrs` without its IPv4 entries in 198.18.0.0/15, then each of `resolved` with `port` unless already there.
std::vector<SocketAddr> merge_coordinator_addrs(const std::vector<SocketAddr>& addrs,
                                                const std::vector<boost::asio::ip::address_v4>& resolved,
                                                std::uint16_t port);

}  // namespace tarnwick::coordinator_dns
