// The global context core: what it reads from the configuration, the feature flags it derives, the event bus
// and the events' text forms, and the running-listener list.
#include <gtest/gtest.h>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing/run_coro.hpp"

#include "global_ctx_test_support.hpp"

#include <boost/asio/awaitable.hpp>

#include <fstream>

namespace tarnwick::global_ctx {
namespace {

using velmora::testing::run_coro;

// Returns null when the text does not load, after recording the loader's message as a test
// failure.
std::shared_ptr<config::TomlConfigLoader> load(std::string_view toml) {
  auto loaded = config::TomlConfigLoader::new_from_str(toml);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
  return loaded ? loaded.value() : nullptr;
}

using testing::url;

// The first half uses an empty configuration to pin the defaults, the second sets each key and
// expects it back unchanged.
TEST(GlobalCtx, ReadsIdentityFromTheConfiguration) {
  auto fresh = load("");
  auto ctx = GlobalCtx::create(fresh);
  EXPECT_EQ(ctx->inst_name(), "default");
  EXPECT_EQ(ctx->id().version(), 4);
  // The context writes the generated id back, so a second context made from the same configuration
  // object would find the same id and not invent another.
  EXPECT_EQ(fresh->get_id(), ctx->id());  // generated once and kept by the configuration
  EXPECT_EQ(ctx->network_identity().network_name, "default");
  EXPECT_FALSE(ctx->net_ns());

  auto named = GlobalCtx::create(load(R"(
instance_name = "n1"
instance_id = "6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a"
netns = "ns7"
hostname = "box"
[network_identity]
network_name = "net"
network_secret = "s"
)"));
  EXPECT_EQ(named->inst_name(), "n1");
  EXPECT_EQ(common::to_string(named->id()), "6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a");
  EXPECT_EQ(named->net_ns(), std::optional<std::string>("ns7"));
  EXPECT_EQ(named->get_hostname(), "box");
  EXPECT_EQ(named->network_identity().network_name, "net");
  // The setter overrides the name that came from the configuration.
  named->set_hostname("other");
  EXPECT_EQ(named->get_hostname(), "other");
}

// Some announced features are the inverse of a flag: disable_kcp_input = true turns kcp_input off,
// while quic_input stays on because nothing disables it. need_p2p and disable_p2p pass through
// unchanged, even when both are set.
TEST(GlobalCtx, FeatureFlagsFollowTheFlags) {
  auto config = load(R"(
[flags]
disable_kcp_input = true
need_p2p = true
disable_p2p = true
)");
  auto ctx = GlobalCtx::create(config);
  auto f = ctx->get_feature_flags();
  EXPECT_FALSE(f.kcp_input());
  EXPECT_TRUE(f.quic_input());
  EXPECT_TRUE(f.need_p2p());
  EXPECT_TRUE(f.disable_p2p());
  EXPECT_TRUE(f.support_conn_list_sync());
  EXPECT_FALSE(f.avoid_relay_data());
  EXPECT_FALSE(f.is_public_server());

  // The base value of avoid_relay_data or the flag disable_relay_data.
  ctx->set_avoid_relay_data(true);
  EXPECT_TRUE(ctx->get_feature_flags().avoid_relay_data());
  // Back to false, so that when avoid_relay_data shows up again after set_flags it can only come
  // from disable_relay_data.
  ctx->set_avoid_relay_data(false);
  EXPECT_FALSE(ctx->get_feature_flags().avoid_relay_data());
  // get_flags is used as a copy here: the edits take effect only once set_flags hands the record
  // back, which also recomputes the announced features.
  auto flags = ctx->get_flags();
  flags.set_disable_relay_data(true);
  flags.set_disable_kcp_input(false);
  flags.set_disable_relay_quic(true);
  ctx->set_flags(flags);
  f = ctx->get_feature_flags();
  EXPECT_TRUE(f.avoid_relay_data());
  EXPECT_TRUE(f.kcp_input());
  EXPECT_TRUE(f.no_relay_quic());
  EXPECT_TRUE(f.support_conn_list_sync());
  EXPECT_TRUE(ctx->get_flags().disable_relay_data());
  EXPECT_TRUE(config->get_flags().disable_relay_data());  // stored through the configuration
}

// A whole base set (what a hosted network's context takes from its node) is announced as given, with
// avoid_relay_data forced on by the context's own disable_relay_data, and stays so through later changes of
// avoid_relay_data and of the flags record.
TEST(GlobalCtx, AWholeBaseSetIsAnnouncedAsGiven) {
  // The counterpart of the derived case above: once a whole set has been given, the flags record
  // no longer decides kcp_input and the like.
  auto ctx = GlobalCtx::create(load(""));
  ::common::PeerFeatureFlag base;
  base.set_is_public_server(true);
  base.set_kcp_input(false);
  base.set_quic_input(true);
  base.set_need_p2p(true);
  base.set_support_conn_list_sync(true);
  ctx->set_feature_flags(base);
  // Comparing the serialized bytes covers every field at once, so a feature that is dropped or
  // added by mistake shows up too.
  EXPECT_EQ(ctx->get_feature_flags().SerializeAsString(), base.SerializeAsString());

  ctx->set_avoid_relay_data(true);
  auto expected = base;
  expected.set_avoid_relay_data(true);
  EXPECT_EQ(ctx->get_feature_flags().SerializeAsString(), expected.SerializeAsString());
  ctx->set_avoid_relay_data(false);
  EXPECT_EQ(ctx->get_feature_flags().SerializeAsString(), base.SerializeAsString());

  auto flags = ctx->get_flags();
  // The base value was just set back to false, so the avoid_relay_data in `expected` has to come
  // from this flag alone.
  flags.set_disable_relay_data(true);
  flags.set_disable_kcp_input(false);  // would announce kcp_input if the flags record still decided
  ctx->set_flags(flags);
  EXPECT_EQ(ctx->get_feature_flags().SerializeAsString(), expected.SerializeAsString());
  EXPECT_TRUE(ctx->get_feature_flags().is_public_server());
}

// The exact count of one record also means that creating the context logs nothing that the capture
// sees.
TEST(GlobalCtx, EventWithoutSubscriberIsLostWithOneWarning) {
  velmora::log::ScopedLogCapture capture;
  auto ctx = GlobalCtx::create(load(""));
  ctx->issue_event(event::PeerAdded{7});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, velmora::log::Level::Warn);
  // The event appears twice, once as the subject and once inside the error, both in the one-line
  // debug form.
  EXPECT_EQ(capture.records()[0].message,
            "Failed to send event: PeerAdded(7), error: SendError(PeerAdded(7)), receiver count: 0");
  // A subscriber that comes later does not see it.
  auto late = ctx->subscribe();
  // The bus does not replay: a receiver starts at the moment it subscribes and finds nothing
  // waiting.
  EXPECT_EQ(late.try_recv().error().code, velmora::async::RecvErrc::empty);
}

// Twenty events go into a buffer of sixteen, so 1 to 4 are overwritten and 5 to 20 remain. A
// receiver that fell behind first gets one lagged error with missed = 4, then continues at the
// oldest event kept. Both receivers see the same, because each has its own position and one
// reading does not consume events for the other.
TEST(GlobalCtx, BusKeepsSixteenEventsPerSubscriber) {
  auto ctx = GlobalCtx::create(load(""));
  auto slow = ctx->subscribe();
  auto other = ctx->subscribe();
  for (std::uint32_t i = 1; i <= 20; ++i) ctx->issue_event(event::PeerAdded{i});
  for (auto* rx : {&slow, &other}) {
    auto first = rx->try_recv();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, velmora::async::RecvErrc::lagged);
    EXPECT_EQ(first.error().missed, 4u);
    for (std::uint32_t i = 5; i <= 20; ++i) {
      auto e = rx->try_recv();
      ASSERT_TRUE(e);
      EXPECT_EQ(std::get<event::PeerAdded>(e.value()).peer_id, i);
    }
    EXPECT_EQ(rx->try_recv().error().code, velmora::async::RecvErrc::empty);
  }
  // A waiting subscriber wakes for the next event.
  std::uint32_t woken = 0;
  // `slow` was drained to empty above, so the next event it can yield is 21. The coroutine reaches
  // its captures through a temporary closure that lives until the end of this statement, so
  // run_coro has to finish it before returning; the check on `woken` relies on that as well.
  run_coro([&]() -> boost::asio::awaitable<void> {
    ctx->issue_event(event::PeerRemoved{21});
    auto e = co_await slow.recv();
    if (e) woken = std::get<event::PeerRemoved>(e.value()).peer_id;
  }());
  EXPECT_EQ(woken, 21u);
}

// The cases cover each shape of the text: one value, several values, named fields, optionals with
// and without a value, lists with and without elements, escaped quotes, and no values at all.
TEST(GlobalCtx, EventTextForms) {
  api::instance::PeerConnInfo conn;
  conn.set_conn_id("c1");
  struct Case {
    GlobalCtxEvent event;
    std::string text;
  };
  const Case cases[] = {
      {event::PeerAdded{1234}, "PeerAdded(1234)"},
      {event::TunDeviceReady{"tun0"}, "TunDeviceReady(\"tun0\")"},
      {event::ListenerAdded{url("tcp://0.0.0.0:11010")}, "ListenerAdded(Url { url: \"tcp://0.0.0.0:11010\" })"},
      {event::ListenerAddFailed{url("quic://0.0.0.0:11012"), "failed"},
       "ListenerAddFailed(Url { url: \"quic://0.0.0.0:11012\" }, \"failed\")"},
      {event::ConnectionAccepted{"udp://0.0.0.0:0", ""}, "ConnectionAccepted(\"udp://0.0.0.0:0\", \"\")"},
      {event::ConnectionError{"a", "b", "say \"no\""}, "ConnectionError(\"a\", \"b\", \"say \\\"no\\\"\")"},
      {event::ListenerPortMappingEstablished{url("udp://0.0.0.0:1"), url("udp://203.0.113.1:2"), "igd"},
       "ListenerPortMappingEstablished { local_listener: Url { url: \"udp://0.0.0.0:1\" }, mapped_listener: Url { url: "
       "\"udp://203.0.113.1:2\" }, backend: \"igd\" }"},
      {event::ConnectError{"tcp://h:1", "V4", "refused"}, "ConnectError(\"tcp://h:1\", \"V4\", \"refused\")"},
      {event::DhcpIpv4Changed{std::nullopt, velmora::net::parse_ipv4_inet("10.0.0.1/24").value()},
       "DhcpIpv4Changed(None, Some(10.0.0.1/24))"},
      {event::DhcpIpv4Conflicted{std::nullopt}, "DhcpIpv4Conflicted(None)"},
      {event::PublicIpv6RoutesUpdated{{velmora::net::parse_ipv6_network("2001:db8::/64").value()}, {}},
       "PublicIpv6RoutesUpdated([2001:db8::/64], [])"},
      {event::ProxyCidrsUpdated{{}, {velmora::net::parse_ipv4_network("10.1.0.0/16").value()}},
       "ProxyCidrsUpdated([], [10.1.0.0/16])"},
      {event::UdpBroadcastRelayStartResult{"pcap", std::nullopt},
       "UdpBroadcastRelayStartResult { capture_backend: Some(\"pcap\"), error: None }"},
      {event::PeerConnAdded{conn}, "PeerConnAdded(PeerConnInfo { conn_id: \"c1\""},
      {event::CredentialChanged{}, "CredentialChanged"},
  };
  for (const auto& c : cases) {
    const std::string text = debug_string(c.event);
    // Every text must start with the expected one. For PeerConnAdded that is the whole check,
    // because the message prints further fields after conn_id; the other cases must also match in
    // full.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    if (!std::holds_alternative<event::PeerConnAdded>(c.event)) {
      EXPECT_EQ(text, c.text);
    }
  }
  // The indented form puts a comma after the last value too, and named fields keep their "name: "
  // prefix.
  EXPECT_EQ(debug_string(event::PeerAdded{7}, true), "PeerAdded(\n    7,\n)");
  EXPECT_EQ(debug_string(event::UdpBroadcastRelayStartResult{std::nullopt, "e"}, true),
            "UdpBroadcastRelayStartResult {\n    capture_backend: None,\n    error: Some(\"e\"),\n}");
  EXPECT_EQ(debug_string(event::CredentialChanged{}, true), "CredentialChanged");
  EXPECT_EQ(event_name(GlobalCtxEvent(event::ConfigPatched{})), "ConfigPatched");
  // These indexes tie the variant's order to the name table: 25 is its last entry, and 6 sits in
  // the middle, where an alternative inserted earlier would shift it.
  EXPECT_EQ(GlobalCtxEvent(event::CredentialChanged{}).index(), 25u);
  EXPECT_EQ(GlobalCtxEvent(event::ListenerAdded{}).index(), 6u);
}

// The whole URL decides what a duplicate is, so tcp and udp on the same port are two entries. The
// repeated tcp URL is dropped and the first one keeps its place, so the order is that of first
// addition.
TEST(GlobalCtx, RunningListenersKeepOneCopyEach) {
  auto ctx = GlobalCtx::create(load(""));
  ctx->add_running_listener(url("tcp://0.0.0.0:11010"));
  ctx->add_running_listener(url("udp://0.0.0.0:11010"));
  ctx->add_running_listener(url("tcp://0.0.0.0:11010"));
  const auto listeners = ctx->get_running_listeners();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].as_str(), "tcp://0.0.0.0:11010");
  EXPECT_EQ(listeners[1].as_str(), "udp://0.0.0.0:11010");
}

}  // namespace
}  // namespace tarnwick::global_ctx

namespace tarnwick::global_ctx {
namespace {

TEST(GlobalCtx, LoadsTheCredentialFileAndAnswersTheTrustTests) {
  velmora::testing::TempDir dir("global-ctx-credentials");
  const auto path = dir / "credentials.json";
  // Keys of 32 equal bytes each, told apart by their fill byte. The first goes into the credential
  // file; the other two are announced later through set_trusted_keys.
  const std::string own_key(32, '\x07'), announced(32, '\x09'), expired(32, '\x0b');
  {
    // The stream lives in its own block so that the file is flushed and closed before the context
    // reads it. The expiry written here is 1704067300, which is 100 seconds after the clock's
    // start.
    std::ofstream out(path);
    out << "{\"c\": {\"pubkey\": \"" << velmora::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(own_key.data()), 32))
        << "\", \"groups\": [], \"allow_relay\": false, \"allowed_proxy_cidrs\": [], \"expiry_unix\": 1704067300, "
           "\"created_at_unix\": 0}}";
  }
  // Declared before the context that uses it, so it is destroyed after it.
  velmora::async::ManualClock clock;  // 2024-01-01T00:00:00Z = 1704067200
  auto config = load("instance_name = \"c\"\ncredential_file = \"" + path.string() +
                     "\"\n[network_identity]\nnetwork_name = \"net\"\nnetwork_secret = \"s\"\n");
  auto ctx = GlobalCtx::create(config, clock);
  EXPECT_EQ(ctx->unix_now(), 1704067200);
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // The own store answers for the own network only.
  EXPECT_TRUE(ctx->is_credential_pubkey_trusted(bytes(own_key), "net"));
  // The same valid key is refused under another network's name, so a match on the key alone is not
  // enough.
  EXPECT_FALSE(ctx->is_credential_pubkey_trusted(bytes(own_key), "other"));
  // Announced keys answer for the network they were announced for, by kind and expiry.
  TrustedKeyMap keys;
  // The first member marks the entry as a credential, which is what the CredentialOnly filter
  // looks for; the second is the expiry, and an empty one means that no time limit applies.
  keys[announced] = TrustedKeyEntry{true, std::nullopt};
  keys[expired] = TrustedKeyEntry{false, 1704067200};
  ctx->set_trusted_keys("other", keys);
  EXPECT_TRUE(ctx->is_credential_pubkey_trusted(bytes(announced), "other"));
  EXPECT_TRUE(ctx->is_pubkey_trusted(bytes(announced), "other", TrustedKeyFilter::CredentialOnly));
  // The expiry is exclusive: a key whose expiry equals the current second is already refused,
  // whatever filter is used.
  EXPECT_FALSE(ctx->is_pubkey_trusted(bytes(expired), "other", TrustedKeyFilter::Any));  // expiry == now
  // This key is valid, but it was announced for "other", so "net" does not accept it.
  EXPECT_FALSE(ctx->is_pubkey_trusted(bytes(announced), "net", TrustedKeyFilter::Any));
  // Moves the time to 1704067300, exactly the expiry in the file, so the store follows the same
  // exclusive rule as the announced keys.
  clock.advance(std::chrono::seconds(100));
  EXPECT_FALSE(ctx->is_credential_pubkey_trusted(bytes(own_key), "net"));  // expired in the store
  // Setting the keys replaces the network's whole map, so an empty one withdraws every key
  // announced before, including those without an expiry.
  ctx->set_trusted_keys("other", {});
  EXPECT_FALSE(ctx->is_credential_pubkey_trusted(bytes(announced), "other"));
}

}  // namespace
}  // namespace tarnwick::global_ctx
