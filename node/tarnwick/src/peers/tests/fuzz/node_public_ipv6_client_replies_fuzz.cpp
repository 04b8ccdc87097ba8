// What a provider answers the public-IPv6 client, as the RPC layer decodes it: the input is a run of passes, each
// a control byte (low two bits: the reply is the following bytes, the call fails, or the switch flips; the rest:
// seconds the clock moves on, in steps of 8), a length byte and that many bytes of an encoded lease reply. After
// every pass the held lease must be a /128 inside the provider's 2001:db8:1::/120 (never its network address),
// the own route record must announce exactly it and the published own address must follow it.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/peers/public_ipv6.hpp"
#include "velmora/testing/run_coro.hpp"

namespace {

using namespace tarnwick::peers;
using velmora::net::Ipv6Inet;
using Reply = ::peer_rpc::Ipv6PublicAddrLeaseReply;

const velmora::net::Ipv6Network& provider_prefix() {
  static const auto prefix = velmora::net::parse_ipv6_network("2001:db8:1::/120").value();
  return prefix;
}

PublicIpv6ProviderCandidate candidate(std::uint32_t id, bool provider) {
  PublicIpv6ProviderCandidate c;
  c.peer_id = id;
  c.inst_id = InstId{};
  (*c.inst_id)[15] = static_cast<std::uint8_t>(id);
  c.is_provider = provider;
  c.is_current = true;
  if (provider) c.provider_prefix = provider_prefix();
  return c;
}

// Answers every renewal and acquisition with the reply set for this pass, or fails the call.
struct ScriptedProvider final : ::peer_rpc::PublicIpv6AddrRpc {
  std::optional<Reply> reply;

  tarnwick::proto::RpcTask<Reply> answer() {
    if (!reply) co_return velmora::err(tarnwick::proto::RpcError::execution("unreachable"));
    co_return *reply;
  }
  tarnwick::proto::RpcTask<Reply> acquire_lease(tarnwick::proto::BaseController,
                                                ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest) override {
    auto task = answer();
    co_return co_await std::move(task);
  }
  tarnwick::proto::RpcTask<Reply> renew_lease(tarnwick::proto::BaseController,
                                              ::peer_rpc::RenewIpv6PublicAddrLeaseRequest) override {
    auto task = answer();
    co_return co_await std::move(task);
  }
  tarnwick::proto::RpcTask<::common::Void> release_lease(tarnwick::proto::BaseController,
                                                         ::peer_rpc::ReleaseIpv6PublicAddrLeaseRequest) override {
    co_return ::common::Void{};
  }
  tarnwick::proto::RpcTask<Reply> get_lease(tarnwick::proto::BaseController,
                                            ::peer_rpc::GetIpv6PublicAddrLeaseRequest) override {
    auto task = answer();
    co_return co_await std::move(task);
  }
};

// Peer 1 provides; this node is peer 2.
struct Client {
  WallClock now = WallClock(std::chrono::seconds(1'800'000'000));
  bool auto_on = true;
  std::vector<PublicIpv6ProviderCandidate> candidates = {candidate(1, true), candidate(2, false)};
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::optional<Ipv6Inet> record_lease;
  std::optional<Ipv6Inet> published;
  std::shared_ptr<PublicIpv6State> state;
  boost::asio::io_context io;

  Client() {
    PublicIpv6State::RouteView view{[] { return 2u; }, [this] { return candidates; },
                                    [] { return std::vector<velmora::net::Ipv6Addr>{}; }, [this] { return now; }};
    view.auto_enabled = [this] { return auto_on; };
    view.my_inst_id = [] { return InstId{}; };
    view.set_own_public_ipv6_lease = [this](const std::optional<Ipv6Inet>& lease) {
      if (record_lease == lease) return false;
      record_lease = lease;
      candidates[1].lease = lease;
      return true;
    };
    view.lease_client = [this](std::uint32_t) -> std::shared_ptr<::peer_rpc::PublicIpv6AddrRpc> { return provider; };
    view.publish_own_address = [this](const std::optional<Ipv6Inet>& a) { published = a; };
    state = std::make_shared<PublicIpv6State>(std::move(view));
  }
};

void check(const Client& c) {
  const auto held = c.state->snapshot_client_lease();
  if (held) {
    if (!c.auto_on) std::abort();
    const auto& prefix = provider_prefix();
    if (held->provider.peer_id != 1 || held->provider.prefix.address != prefix.address() ||
        held->provider.prefix.prefix_len != prefix.prefix_len())
      std::abort();
    if (!is_lease_inside_provider_prefix(held->leased_addr, held->provider)) std::abort();
    if (held->leased_addr.prefix_len != 128 || held->leased_addr.address == prefix.address()) std::abort();
  }
  const std::optional<Ipv6Inet> address = held ? std::optional(held->leased_addr) : std::nullopt;
  if (c.record_lease != address) std::abort();
  if (c.published != address || c.state->own_address() != address) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client client;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* body = data + at + 2;
    at += 2 + length;
    client.now += std::chrono::seconds(8 * (control >> 2));
    client.provider->reply.reset();
    switch (control & 3) {
      case 1:
        break;  // the call fails
      case 2:
        client.auto_on = !client.auto_on;
        break;
      default: {
        Reply reply;
        // A reply the RPC layer cannot decode reaches the client as a failed call.
        if (reply.ParseFromArray(body, static_cast<int>(length))) client.provider->reply = std::move(reply);
        break;
      }
    }
    velmora::testing::run_coro(client.io, client.state->sync_client_once());
    check(client);
  }
  return 0;
}
