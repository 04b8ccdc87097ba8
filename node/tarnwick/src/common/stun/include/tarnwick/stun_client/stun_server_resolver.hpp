#pragma once
// Turns a list of STUN server entries into server addresses, one at a time. Entry forms:
//   "txt:<domain>"   the entries of that domain's TXT record, split at single spaces, tried first
//   "<host>:<port>"  (any text with a colon) looked up as it stands
//   "<host>"         looked up as "<host>:3478"
// From each host lookup a random sample of at most `sample_count` addresses of the wanted family is kept.
// Failed lookups are logged and skipped; `next` never fails. One resolver is used by one task at a time.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/stun_client/bind_response.hpp"
#include "tarnwick/stun_client/stun_settings.hpp"

namespace tarnwick::stun_client {

// How far TXT records are followed within one resolver: a domain is expanded at most once, at most this many
// expansions in all, and at most kMaxTxtEntries entries are taken from one text (records that lead back to a
// domain already expanded, or that hold thousands of entries, end there).
inline constexpr std::size_t kMaxTxtExpansions = 8;
inline constexpr std::size_t kMaxTxtEntries = 32;

// The pieces of a TXT text between single spaces, in order (two spaces give an empty piece), at most `limit`.
std::vector<std::string> split_txt_entries(std::string_view text, std::size_t limit = kMaxTxtEntries);

// Reservoir sample of at most `count` of `addrs`, in position order; `draw(n)` gives a uniform value in [0, n].
std::vector<SocketAddr> sample_addresses(const std::vector<SocketAddr>& addrs, std::size_t count,
                                         const std::function<std::size_t(std::size_t)>& draw);

// Splits "<host>:<port>" at its last colon ("[v6]" brackets removed); none when the port is not a number.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view entry);

class StunServerResolver {
 public:
  StunServerResolver(std::vector<std::string> names, std::uint32_t sample_count, bool want_ipv6);
  // The next server address, or none once the entries are used up.
  boost::asio::awaitable<std::optional<SocketAddr>> next();

 private:
  std::deque<std::string> names_;
  std::deque<SocketAddr> addrs_;
  std::uint32_t sample_count_;
  bool want_ipv6_;
  std::vector<std::string> expanded_;  // TXT domains already expanded
  TxtLookup txt_lookup_;
};

}  // namespace tarnwick::stun_client
