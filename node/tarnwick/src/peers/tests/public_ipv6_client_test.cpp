// The public-IPv6 client against a provider's own handlers: taking, renewing and dropping the lease, what is
// announced in the own route record, what is published into the context (own address, route set, events), and
// the replies that are not believed. Lease ends are checked against python3-protobuf's Timestamp.

#include <gtest/gtest.h>

#include <sstream>

#include "tarnwick/peers/public_ipv6.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::peers::client_tests {
namespace {

using namespace std::chrono_literals;
using velmora::net::Ipv6Inet;
using Reply = ::peer_rpc::Ipv6PublicAddrLeaseReply;

Ipv6Inet inet(const std::string& text) { return velmora::net::parse_ipv6_inet(text).value(); }

InstId inst(std::uint8_t last) {
  InstId id{};
  id[15] = last;
  return id;
}

PublicIpv6ProviderCandidate candidate(std::uint32_t peer, std::uint8_t id, bool provider,
                                      std::optional<std::string> lease = std::nullopt, bool current = true) {
  PublicIpv6ProviderCandidate c;
  c.peer_id = peer;
  c.inst_id = inst(id);
  c.is_provider = provider;
  c.is_current = current;
  if (provider) c.provider_prefix = velmora::net::parse_ipv6_network("2001:db8:1::/64").value();
  if (lease) c.lease = inet(*lease);
  return c;
}

// The provider's lease service as the client sees it: the real handlers of a provider state, called as the
// client's peer; or, once `scripted` is set, that reply; or a failed call.
struct ProviderLink final : ::peer_rpc::PublicIpv6AddrRpc {
  PublicIpv6AddrRpcHandler* handler = nullptr;
  std::uint32_t caller = 0;
  bool fail = false;
  std::optional<Reply> scripted;
  std::vector<std::string> calls;

  proto::BaseController as_caller(const proto::BaseController& c) const {
    proto::BaseController out = c;
    out.from_peer_id = caller;
    return out;
  }
  template <class Call>
  proto::RpcTask<Reply> answer(const char* name, Call call) {
    calls.emplace_back(name);
    if (fail) co_return velmora::err(proto::RpcError::execution("unreachable"));
    if (scripted) co_return *scripted;
    auto task = call();
    co_return co_await std::move(task);
  }
  proto::RpcTask<Reply> acquire_lease(proto::BaseController c, ::peer_rpc::AcquireIpv6PublicAddrLeaseRequest r) override {
    auto call = [&] { return handler->acquire_lease(as_caller(c), r); };
    auto task = answer("acquire", call);
    co_return co_await std::move(task);
  }
  proto::RpcTask<Reply> renew_lease(proto::BaseController c, ::peer_rpc::RenewIpv6PublicAddrLeaseRequest r) override {
    auto call = [&] { return handler->renew_lease(as_caller(c), r); };
    auto task = answer("renew", call);
    co_return co_await std::move(task);
  }
  proto::RpcTask<::common::Void> release_lease(proto::BaseController, ::peer_rpc::ReleaseIpv6PublicAddrLeaseRequest) override {
    co_return ::common::Void{};
  }
  proto::RpcTask<Reply> get_lease(proto::BaseController c, ::peer_rpc::GetIpv6PublicAddrLeaseRequest r) override {
    auto call = [&] { return handler->get_lease(as_caller(c), r); };
    auto task = answer("get", call);
    co_return co_await std::move(task);
  }
};

// Peer 1 provides 2001:db8:1::/64; peer 2 is the client under test; peers 3 and 4 are other clients.
struct ClientFixture {
  WallClock now = WallClock(std::chrono::seconds(1'800'000'000));
  bool auto_on = true;
  bool rpc_gone = false;
  std::vector<PublicIpv6ProviderCandidate> candidates = {candidate(1, 1, true), candidate(2, 2, false),
                                                         candidate(3, 3, false)};
  std::shared_ptr<PublicIpv6State> provider = std::make_shared<PublicIpv6State>(PublicIpv6State::RouteView{
      [] { return 1u; }, [this] { return candidates; }, [] { return std::vector<velmora::net::Ipv6Addr>{}; },
      [this] { return now; }});
  PublicIpv6AddrRpcHandler handler{provider};
  std::shared_ptr<ProviderLink> link = std::make_shared<ProviderLink>();

  // What the client wrote into the route record, the context and the bus.
  std::optional<Ipv6Inet> record_lease;
  std::vector<std::string> syncs;
  std::optional<Ipv6Inet> ctx_address;
  std::set<velmora::net::Ipv6Addr> ctx_routes;
  std::vector<global_ctx::GlobalCtxEvent> events;
  std::shared_ptr<PublicIpv6State> client;
  boost::asio::io_context io;

  ClientFixture() {
    link->handler = &handler;
    link->caller = 2;
    PublicIpv6State::RouteView view{[] { return 2u; }, [this] { return candidates; },
                                    [] { return std::vector<velmora::net::Ipv6Addr>{}; }, [this] { return now; }};
    view.auto_enabled = [this] { return auto_on; };
    view.my_inst_id = [] { return inst(2); };
    view.set_own_public_ipv6_lease = [this](const std::optional<Ipv6Inet>& lease) {
      if (record_lease == lease) return false;
      record_lease = lease;
      // The route record announces it, as routing's candidate list then shows.
      for (auto& c : candidates)
        if (c.peer_id == 2) c.lease = lease;
      return true;
    };
    view.request_route_sync = [this](std::string_view reason) { syncs.emplace_back(reason); };
    view.lease_client = [this](std::uint32_t peer) -> std::shared_ptr<::peer_rpc::PublicIpv6AddrRpc> {
      EXPECT_EQ(peer, 1u);
      if (rpc_gone) return nullptr;
      return link;
    };
    view.publish_own_address = [this](const std::optional<Ipv6Inet>& a) { ctx_address = a; };
    view.publish_routes = [this](const std::set<velmora::net::Ipv6Addr>& r) { ctx_routes = r; };
    view.issue_event = [this](global_ctx::GlobalCtxEvent e) { events.push_back(std::move(e)); };
    client = std::make_shared<PublicIpv6State>(std::move(view));
  }
  void pass() { velmora::testing::run_coro(io, client->sync_client_once()); }
  std::string held() const {
    auto l = client->snapshot_client_lease();
    return l ? velmora::net::to_string(l->leased_addr) : "none";
  }
  std::vector<std::string> take_calls() { return std::exchange(link->calls, {}); }
  std::vector<global_ctx::GlobalCtxEvent> take_events() { return std::exchange(events, {}); }
};

std::string text(const std::optional<Ipv6Inet>& a) { return a ? velmora::net::to_string(*a) : "none"; }

std::string describe(const global_ctx::GlobalCtxEvent& e) {
  if (auto* c = std::get_if<global_ctx::event::PublicIpv6Changed>(&e)) return "changed " + text(c->previous) + " -> " + text(c->current);
  if (auto* r = std::get_if<global_ctx::event::PublicIpv6RoutesUpdated>(&e)) {
    std::string out = "routes +";
    for (const auto& a : r->added) out += " " + velmora::net::to_string(a);
    out += " -";
    for (const auto& a : r->removed) out += " " + velmora::net::to_string(a);
    return out;
  }
  return "other";
}

std::vector<std::string> describe_all(const std::vector<global_ctx::GlobalCtxEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

TEST(PublicIpv6Client, TakesRenewsAndAnnouncesTheLease) {
  ClientFixture f;
  f.pass();
  const std::string address = f.held();
  ASSERT_EQ(address.rfind("2001:db8:1::", 0), 0u) << address;
  EXPECT_EQ(f.take_calls(), std::vector<std::string>{"acquire"});
  EXPECT_EQ(text(f.record_lease), address) << "announced in the own route record";
  EXPECT_EQ(f.syncs, std::vector<std::string>{"sync_public_ipv6_client_state"});
  EXPECT_EQ(text(f.client->own_address()), address);
  EXPECT_EQ(text(f.ctx_address), address);
  EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"changed none -> " + address});
  const auto lease = f.client->snapshot_client_lease();
  EXPECT_EQ(lease->valid_until, f.now + 120s);
  EXPECT_EQ(lease->provider.peer_id, 1u);
  EXPECT_FALSE(lease->reused);

  // 41 s before the end: no call; 40 s before: a renewal, which moves the end and keeps the address.
  f.now += 79s;
  f.pass();
  EXPECT_TRUE(f.take_calls().empty());
  f.now += 1s;
  f.pass();
  EXPECT_EQ(f.take_calls(), std::vector<std::string>{"renew"});
  EXPECT_EQ(f.held(), address);
  EXPECT_EQ(f.client->snapshot_client_lease()->valid_until, f.now + 120s);
  EXPECT_TRUE(f.client->snapshot_client_lease()->reused);
  EXPECT_TRUE(f.take_events().empty()) << "the address did not change";

  // A renewal the provider refuses falls back to acquiring.
  f.provider->store_lease_table(std::nullopt);
  f.now += 81s;
  f.pass();
  EXPECT_EQ(f.take_calls(), (std::vector<std::string>{"renew", "acquire"}));
  EXPECT_EQ(f.held(), address) << "the same instance gets the same address again";
}

TEST(PublicIpv6Client, FailedCallsKeepAValidLeaseUntilItEnds) {
  ClientFixture f;
  f.pass();
  const std::string address = f.held();
  f.take_events();
  f.take_calls();
  f.link->fail = true;
  f.now += 100s;  // 20 s left
  f.pass();
  EXPECT_EQ(f.take_calls(), (std::vector<std::string>{"renew", "acquire"}));
  EXPECT_EQ(f.held(), address);
  EXPECT_TRUE(f.take_events().empty());
  f.now += 20s;  // valid_until reached
  f.pass();
  EXPECT_EQ(f.held(), "none");
  EXPECT_EQ(text(f.record_lease), "none");
  EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"changed " + address + " -> none"});

  EXPECT_EQ(f.take_calls(), (std::vector<std::string>{"renew", "acquire"}));
  // With the RPC manager gone nothing is called and nothing is taken.
  f.link->fail = false;
  f.rpc_gone = true;
  f.pass();
  EXPECT_TRUE(f.take_calls().empty());
  EXPECT_EQ(f.held(), "none");
}

TEST(PublicIpv6Client, RepliesThatAreNotBelieved) {
  // Each scripted grant is handled like a failed call: the client holds no lease and announces none.
  const std::vector<std::string> not_believed = {"2001:db8:2::5/128", "2001:db8:1::5/64", "2001:db8:1::/128",
                                                 "2001:db8:1::5/129"};
  for (const auto& grant : not_believed) {
    ClientFixture f;
    Reply reply;
    ::common::Ipv6Inet m;
    *m.mutable_address() = proto::ipv6_message(inet(grant.substr(0, grant.find('/')) + "/128").address);
    m.set_network_length(static_cast<std::uint32_t>(std::stoi(grant.substr(grant.find('/') + 1))));
    *reply.mutable_leased_addr() = m;
    f.link->scripted = reply;
    f.pass();
    EXPECT_EQ(f.held(), "none") << grant;
    EXPECT_FALSE(f.record_lease) << grant;
    EXPECT_TRUE(f.syncs.empty()) << grant;
  }
  // A reply with neither an address nor an error changes nothing; an error reply is a failure.
  ClientFixture f;
  f.pass();
  const std::string address = f.held();
  f.now += 80s;
  f.link->scripted = Reply{};
  f.pass();
  EXPECT_EQ(f.held(), address);
  Reply refused;
  refused.set_error_msg("lease owner mismatch");
  f.link->scripted = refused;
  f.now += 40s;
  f.pass();
  EXPECT_EQ(f.held(), "none");
}

TEST(PublicIpv6Client, LeaseEndsFromTheReplyAgreeWithPythonProtobuf) {
  // (seconds, nanos) as a peer may send them; Python's Timestamp gives the normalised instant in nanoseconds.
  const std::vector<std::pair<std::int64_t, std::int32_t>> stamps = {
      {1'800'000'120, 0}, {1'800'000'120, 999'999'999}, {1'800'000'119, 1'500'000'000},
      {1'800'000'121, -700'000'000}, {1'800'000'200, -2'000'000'000}, {1'800'000'120, 2'147'483'647}};
  std::ostringstream input;
  std::vector<std::int64_t> ours;
  for (const auto& [seconds, nanos] : stamps) {
    ClientFixture f;
    Reply reply;
    *reply.mutable_leased_addr() = proto::inet_message(inet("2001:db8:1::77/128"));
    reply.mutable_valid_until()->set_seconds(seconds);
    reply.mutable_valid_until()->set_nanos(nanos);
    f.link->scripted = reply;
    f.pass();
    const auto lease = f.client->snapshot_client_lease();
    ASSERT_TRUE(lease) << seconds << " " << nanos;
    ours.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(lease->valid_until.time_since_epoch()).count());
    input << seconds << " " << nanos << "\n";
  }
  const auto py = velmora::testing::run_python(R"(
import sys
from google.protobuf.timestamp_pb2 import Timestamp
for line in sys.stdin:
    s, n = map(int, line.split())
    t = Timestamp(seconds=s, nanos=n)
    print(t.ToNanoseconds())
)", {}, input.str());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    std::int64_t expected = 0;
    lines >> expected;
    EXPECT_EQ(ours[i], expected) << stamps[i].first << " " << stamps[i].second;
  }

  // No time in the reply, or one that saturates at the smallest: the lease life from now.
  for (const bool saturated : {false, true}) {
    ClientFixture f;
    Reply reply;
    *reply.mutable_leased_addr() = proto::inet_message(inet("2001:db8:1::77/128"));
    if (saturated) reply.mutable_valid_until()->set_seconds(std::numeric_limits<std::int64_t>::min());
    f.link->scripted = reply;
    f.pass();
    ASSERT_TRUE(f.client->snapshot_client_lease());
    EXPECT_EQ(f.client->snapshot_client_lease()->valid_until, f.now + 120s) << saturated;
  }
}

TEST(PublicIpv6Client, LosingTheProviderDropsTheLease) {
  // By the client's pass and by routing's hook alike.
  for (const bool by_hook : {false, true}) {
    ClientFixture f;
    f.pass();
    const std::string address = f.held();
    f.take_events();
  f.take_calls();
    f.syncs.clear();
    f.candidates[0].is_current = false;  // the provider is no longer reachable
    if (by_hook) {
      EXPECT_TRUE(f.client->on_route_update(f.candidates)) << "the own record changed";
    } else {
      f.pass();
      EXPECT_TRUE(f.take_calls().empty());
    }
    EXPECT_EQ(f.held(), "none") << by_hook;
    EXPECT_EQ(text(f.record_lease), "none") << by_hook;
    EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"changed " + address + " -> none"}) << by_hook;
  }
  // A node that is itself the selected provider holds no client lease.
  ClientFixture f;
  f.pass();
  f.candidates[1].is_provider = true;
  f.candidates[1].inst_id = inst(0);
  f.candidates[1].provider_prefix = velmora::net::parse_ipv6_network("2001:db8:9::/64").value();
  f.pass();
  EXPECT_EQ(f.held(), "none");
  EXPECT_EQ(text(f.record_lease), "none");
}

TEST(PublicIpv6Client, RouteSetAndOwnAddress) {
  ClientFixture f;
  f.auto_on = false;
  // The own record still announces a lease, but with the switch off the own address is none; the other peers'
  // leases inside the provider's prefix are published, twice-announced ones once, the others not at all.
  f.candidates[1].lease = inet("2001:db8:1::2/128");
  f.candidates[2].lease = inet("2001:db8:1::3/128");
  f.candidates.push_back(candidate(4, 4, false, "2001:db8:1::3/128"));
  f.candidates.push_back(candidate(5, 5, false, "2001:db8:7::5/128"));   // outside the prefix
  f.candidates.push_back(candidate(6, 6, false, "2001:db8:1::/64"));     // not a single address
  f.candidates.push_back(candidate(7, 7, false, "2001:db8:1::7/128", false));  // not reachable
  EXPECT_FALSE(f.client->on_route_update(f.candidates));
  EXPECT_EQ(f.client->own_address(), std::nullopt);
  EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"routes + 2001:db8:1::3 -"});
  EXPECT_EQ(f.ctx_routes, (std::set<velmora::net::Ipv6Addr>{inet("2001:db8:1::3/128").address}));

  // With the switch on, the own record's lease is the own address.
  f.auto_on = true;
  f.client->refresh_routes(f.candidates);
  EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"changed none -> 2001:db8:1::2"});

  // Peer 3 goes unreachable: still announced by 4. Then 4 goes too: removed, nothing added.
  f.candidates[2].is_current = false;
  f.client->refresh_routes(f.candidates);
  EXPECT_TRUE(f.take_events().empty());
  f.candidates[3].is_current = false;
  f.client->refresh_routes(f.candidates);
  EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"routes + - 2001:db8:1::3"});
  EXPECT_TRUE(f.ctx_routes.empty());
  EXPECT_TRUE(f.client->routes().empty());
}

TEST(PublicIpv6Client, SwitchingAutoOffWithdrawsTheLease) {
  ClientFixture f;
  f.pass();
  const std::string address = f.held();
  f.take_events();
  f.take_calls();
  f.syncs.clear();
  f.auto_on = false;
  f.pass();
  EXPECT_TRUE(f.take_calls().empty());
  EXPECT_EQ(f.held(), "none");
  EXPECT_EQ(text(f.record_lease), "none");
  EXPECT_EQ(f.syncs, std::vector<std::string>{"sync_public_ipv6_client_state"});
  EXPECT_EQ(describe_all(f.take_events()), std::vector<std::string>{"changed " + address + " -> none"});
  f.pass();
  EXPECT_TRUE(f.take_events().empty()) << "nothing more to withdraw";
}

}  // namespace
}  // namespace tarnwick::peers::client_tests
