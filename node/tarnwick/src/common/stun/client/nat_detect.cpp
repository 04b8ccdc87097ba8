/*
 * Works out which kind of NAT this host sits behind by asking STUN servers which address they see
 * and comparing their answers. Detection gathers the answers into one record, over UDP with many
 * requests at once from a single socket, over TCP with one connection after another from a single
 * local port; classification reads only that record and does no I/O. A UDP record that classifies
 * as Symmetric can be given one more answer from a fresh socket, after which classifying it again
 * may yield a finer type. The port mapping functions try servers that answered a detection first
 * and resolve host names only when there are none.
 */
#include "tarnwick/stun_client/nat_detect.hpp"

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tarnwick/network/p2p_bind.hpp"
#include "tarnwick/stun_client/stun_server_resolver.hpp"
#include "tarnwick/stun_client/tcp_stun_client.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::stun_client {
namespace asio = boost::asio;
using ::common::NatType;
namespace {

constexpr std::string_view kTarget = "tarnwick::common::stun";

// n must be at least 1, since n - 1 wraps around for zero; pick_detection_servers draws only when
// more than two servers exist. Each thread has its own generator, so concurrent draws need no
// lock.
std::size_t draw_below(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

// Counts the addresses the answers came from, not the servers asked, so one server that also
// answers from a changed address counts twice.
std::size_t count_distinct_responders(const std::vector<BindRequestResponse>& r) {
  std::set<SocketAddr> seen;
  for (const auto& x : r) seen.insert(x.recv_from_addr);
  return seen.size();
}

std::vector<SocketAddr> mapped(const std::vector<BindRequestResponse>& r) {
  std::vector<SocketAddr> out;
  for (const auto& x : r) {
    if (x.mapped_socket_addr) out.push_back(*x.mapped_socket_addr);
  }
  return out;
}

// Responses without a mapped address are passed over. The empty case needs its own return: all_of
// over nothing is true, and no mapping at all would pass for one stable mapping.
bool has_single_mapped_addr(const std::vector<BindRequestResponse>& r) {
  const auto m = mapped(r);
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [&](const SocketAddr& a) { return a == m.front(); });
}

// An absent mapped address never equals source, so responses without one simply do not match.
bool some_mapped_equals(const std::vector<BindRequestResponse>& r, const SocketAddr& source) {
  return std::any_of(r.begin(), r.end(), [&](const auto& x) { return x.mapped_socket_addr == source; });
}

bool some_mapped_port_equals(const std::vector<BindRequestResponse>& r, std::uint16_t port) {
  return std::any_of(r.begin(), r.end(),
                     [&](const auto& x) { return x.mapped_socket_addr && x.mapped_socket_addr->port() == port; });
}

// When all mapped addresses agree, the type follows from which answers got through: one from a
// changed IP means OpenInternet, NoPAT or FullCone, one from a changed port alone means
// Restricted, neither means PortRestricted. Otherwise the type is one of the symmetric ones.
NatType classify_udp(const StunNatTypeDetectResult& result) {
  const auto& r = result.stun_resps;
  if (count_distinct_responders(r) < 2) return NatType::Unknown;
  if (has_single_mapped_addr(r)) {
    const bool ip_changed = std::any_of(r.begin(), r.end(), [](const auto& x) { return x.real_ip_changed; });
    if (!ip_changed) {
      const bool port_changed = std::any_of(r.begin(), r.end(), [](const auto& x) { return x.real_port_changed; });
      return port_changed ? NatType::Restricted : NatType::PortRestricted;
    }
    // The full address is compared before the port alone, because a mapping equal to the source
    // also has its port and would otherwise be reported as NoPAT.
    if (some_mapped_equals(r, result.source_addr)) return NatType::OpenInternet;
    if (some_mapped_port_equals(r, result.source_addr.port())) return NatType::NoPAT;
    return NatType::FullCone;
  }
  const auto m = mapped(r);
  std::set<asio::ip::address> ips;
  for (const auto& a : m) ips.insert(a.address());
  // Telling a direction takes a single public IP, at least two mapped ports to form a range, and
  // the mapped port of the extra test to hold against it. Before run_extra_bind_test has filled
  // that in, the outcome here is plain Symmetric.
  if (ips.size() == 1 && m.size() >= 2 && result.extra_bind_test && result.extra_bind_test->mapped_socket_addr) {
    std::uint16_t lo = 65535, hi = 0;
    for (const auto& a : m) {
      lo = std::min(lo, a.port());
      hi = std::max(hi, a.port());
    }
    // Mapped ports 40000, 40006 and 40012 span 12, which passes. An extra port of 40020 lies 8
    // above the range and gives SymmetricEasyInc, 39990 lies 10 below and gives SymmetricEasyDec;
    // 40005 inside the range or 40200, 188 above it, stays Symmetric.
    if (hi - lo <= 15) {
      const int p = result.extra_bind_test->mapped_socket_addr->port();
      if (p > hi && p - hi < 100) return NatType::SymmetricEasyInc;
      if (p < lo && lo - p < 100) return NatType::SymmetricEasyDec;
    }
  }
  return NatType::Symmetric;
}

// The comparison with the source comes before the count of responders, so a single answer is
// enough for OpenInternet, while the other types need two responders. There is no Restricted or
// PortRestricted outcome for TCP.
NatType classify_tcp(const StunNatTypeDetectResult& result) {
  const auto& r = result.stun_resps;
  if (r.empty()) return NatType::Unknown;
  if (some_mapped_equals(r, result.source_addr)) return NatType::OpenInternet;
  if (count_distinct_responders(r) < 2) return NatType::Unknown;
  if (!has_single_mapped_addr(r)) return NatType::Symmetric;
  if (some_mapped_port_equals(r, result.source_addr.port())) return NatType::NoPAT;
  return NatType::FullCone;
}

// Ends at limit addresses or when the resolver yields no more, whichever comes first, so a limit
// of SIZE_MAX drains the resolver.
asio::awaitable<std::vector<SocketAddr>> resolve_all(std::vector<std::string> hosts, std::uint32_t sample,
                                                     std::size_t limit) {
  StunServerResolver resolver(std::move(hosts), sample, false);
  std::vector<SocketAddr> out;
  while (out.size() < limit) {
    auto next = co_await resolver.next();
    if (!next) break;
    out.push_back(*next);
  }
  co_return out;
}

}  // namespace

std::string debug_string(const StunNatTypeDetectResult& result) {
  std::string resps;
  for (const auto& r : result.stun_resps) resps += (resps.empty() ? "" : ", ") + debug_string(r);
  return fmt::format("StunNatTypeDetectResult {{ transport: {}, source_addr: {}, stun_resps: [{}], extra_bind_test: {} }}",
                     result.transport == StunTransport::Udp ? "Udp" : "Tcp", to_string(result.source_addr), resps,
                     result.extra_bind_test ? "Some(" + debug_string(*result.extra_bind_test) + ")" : "None");
}

NatType classify_nat_type(const StunNatTypeDetectResult& result) {
  return result.transport == StunTransport::Udp ? classify_udp(result) : classify_tcp(result);
}

// Keeps the order in which servers first appear; three responses from one server leave one entry.
// Servers without any answer are absent, as failed requests add no response.
std::vector<SocketAddr> available_stun_servers(const StunNatTypeDetectResult& result) {
  std::vector<SocketAddr> out;
  for (const auto& r : result.stun_resps) {
    if (std::find(out.begin(), out.end(), r.stun_server_addr) == out.end()) out.push_back(r.stun_server_addr);
  }
  return out;
}

// Takes the first two servers in list order and one drawn from the rest. With five servers draw(3)
// returns 0 to 2, which selects index 2 to 4; draw must return less than its argument. Lists of
// two or fewer come back whole.
std::vector<std::string> pick_detection_servers(const std::vector<std::string>& servers,
                                                const std::function<std::size_t(std::size_t)>& draw) {
  std::vector<std::string> out(servers.begin(), servers.begin() + std::min<std::size_t>(2, servers.size()));
  if (servers.size() > 2) out.push_back(servers[2 + draw(servers.size() - 2)]);
  return out;
}

std::vector<std::string> pick_detection_servers(const std::vector<std::string>& servers) {
  return pick_detection_servers(servers, draw_below);
}

// Sends three requests to each resolved server, all through one socket so that their mappings can
// be compared. Requests that fail are left out, and a run without any answer is still a success,
// which classifies as Unknown.
asio::awaitable<velmora::Result<StunNatTypeDetectResult, common::CommonError>> detect_nat_type_with_socket(
    std::vector<std::string> hosts, UdpSocketPtr socket, velmora::async::Clock& clock) {
  auto servers = co_await resolve_all(std::move(hosts), 1, SIZE_MAX);
  StunNatTypeDetectResult result;
  result.transport = StunTransport::Udp;
  {
    StunSocketHub hub(socket, clock);
    velmora::async::TaskSet<velmora::Result<BindRequestResponse, common::CommonError>> tasks(socket->get_executor());
    for (const auto& server : servers) {
      for (const auto& [ip, port] : {std::pair{false, false}, std::pair{false, true}, std::pair{true, true}}) {
        auto client = std::make_shared<StunClient>(hub.new_client(server));
        // The coroutine takes the client as a parameter, so its frame holds a share and the client
        // lives until its request is done, past the end of this loop pass.
        tasks.spawn(
            [](std::shared_ptr<StunClient> c, bool change_ip,
               bool change_port) -> asio::awaitable<velmora::Result<BindRequestResponse, common::CommonError>> {
              co_return co_await c->bind_request(change_ip, change_port);
            }(client, ip, port),
            "stun_bind_request");
      }
    }
    // Results arrive in order of completion, not of sending. The first test is for the task
    // itself, the second for the request it ran.
    while (auto done = co_await tasks.join_next()) {
      if (*done && done->value()) result.stun_resps.push_back(done->value().value());
    }
    boost::system::error_code ec;
    result.source_addr = socket->local_endpoint(ec);
    if (ec) co_return velmora::err(common::CommonError::IOError{ec});
  }
  co_return result;
}

// Asks one server after another until three have answered or the resolver runs out. Unlike the UDP
// detection it returns NotFound when nobody answered.
asio::awaitable<velmora::Result<StunNatTypeDetectResult, common::CommonError>> detect_nat_type(
    asio::any_io_executor executor, std::vector<std::string> hosts, std::uint16_t source_port,
    velmora::async::Clock& clock) {
  StunServerResolver resolver(std::move(hosts), 1, false);
  StunNatTypeDetectResult result;
  result.transport = StunTransport::Tcp;
  std::optional<std::uint16_t> port;
  if (source_port != 0) port = source_port;
  while (result.stun_resps.size() < 3) {
    auto server = co_await resolver.next();
    if (!server) break;
    TcpStunClient client{*server, kTcpStunConnectTimeout, kTcpStunIoTimeout, port.value_or(0)};
    auto answer = co_await client.bind_request(executor, clock);
    if (!answer) continue;
    // With source_port 0 the system picks the port of the first successful connection, and the
    // later ones are bound to that same port. Mappings of different local ports would differ
    // without saying anything about the NAT.
    if (!port) port = answer->local_addr.port();
    if (result.stun_resps.empty()) result.source_addr = answer->local_addr;
    result.stun_resps.push_back(std::move(answer).value());
  }
  if (result.stun_resps.empty()) co_return velmora::err(common::CommonError::NotFound{});
  co_return result;
}

// Works on the caller's result by reference, so that object must stay alive until this coroutine
// ends. When no server answers, extra_bind_test is left as it was.
asio::awaitable<void> run_extra_bind_test(asio::any_io_executor executor, StunNatTypeDetectResult& result,
                                          velmora::async::Clock& clock) {
  VELMORA_LOG_DEBUG(kTarget, "start get extra bind result old_resp={}", debug_string(result));
  for (const auto& server : available_stun_servers(result)) {
    // Port 0 asks for a new local port for each attempt, so the answer shows which mapping the NAT
    // hands out next, to be compared with the range seen before.
    auto socket = co_await network::bind_to_p2p_interface(executor, 0, clock);
    if (!socket) {
      VELMORA_LOG_DEBUG(kTarget, "finish udp nat type detect with another port ret=get extra bind result failed: {}",
                        socket.error().message());
      continue;
    }
    std::optional<BindRequestResponse> got;
    {
      StunSocketHub hub(socket.value(), clock);
      auto client = hub.new_client(server);
      auto answer = co_await client.bind_request(false, false);
      if (answer) {
        VELMORA_LOG_DEBUG(kTarget, "finish udp nat type detect with another port ret={}", debug_string(*answer));
        got = std::move(answer).value();
      } else {
        VELMORA_LOG_DEBUG(kTarget, "finish udp nat type detect with another port ret=get extra bind result failed: {}",
                          answer.error().debug());
      }
    }
    if (got) {
      result.extra_bind_test = std::move(got);
      co_return;
    }
  }
}

// Returns the first mapped address any candidate reports for this socket. Candidates are tried in
// turn, and an answer without a mapped address moves on to the next one just as a failure does.
asio::awaitable<velmora::Result<SocketAddr, common::CommonError>> get_udp_port_mapping_with_socket(
    UdpSocketPtr socket, std::optional<StunNatTypeDetectResult> result, std::vector<std::string> servers,
    velmora::async::Clock& clock) {
  std::vector<SocketAddr> candidates;
  if (result) candidates = available_stun_servers(*result);
  // Also reached when a detection result was given but holds no responses.
  if (candidates.empty()) candidates = co_await resolve_all(std::move(servers), 2, 2);
  if (candidates.empty()) co_return velmora::err(common::CommonError::NotFound{});
  StunSocketHub hub(socket, clock);
  for (const auto& server : candidates) {
    auto client = hub.new_client(server);
    auto answer = co_await client.bind_request(false, false);
    if (!answer) {
      VELMORA_LOG_WARN(kTarget, "stun bind request failed server={}", to_string(server));
      continue;
    }
    if (answer->mapped_socket_addr) co_return *answer->mapped_socket_addr;
  }
  co_return velmora::err(common::CommonError::NotFound{});
}

// Binds local_port first and asks through that socket, so the mapping returned belongs to that
// port. A failed bind is reported as IOError before any server is asked.
asio::awaitable<velmora::Result<SocketAddr, common::CommonError>> get_udp_port_mapping(
    asio::any_io_executor executor, std::uint16_t local_port, std::optional<StunNatTypeDetectResult> result,
    std::vector<std::string> servers, velmora::async::Clock& clock) {
  auto socket = co_await network::bind_to_p2p_interface(executor, local_port, clock);
  if (!socket) co_return velmora::err(common::CommonError::IOError{socket.error()});
  co_return co_await get_udp_port_mapping_with_socket(socket.value(), std::move(result), std::move(servers), clock);
}

}  // namespace tarnwick::stun_client
