// The JSON texts of the kept events: every variant, the records they carry, and the time text, read back by
// Python's json (key order kept), numpy's float32, ipaddress and datetime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "tarnwick/launcher/event_record.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::launcher {
namespace {

using namespace global_ctx::event;
using global_ctx::GlobalCtxEvent;
using std::chrono::nanoseconds;

// Compares the texts from event_json, event_record_json and time_text with expected strings and
// with what a Python process makes of them. Short helpers parse addresses, the sample functions
// build the protobuf payloads, and every_variant pairs an event of each kind with its text in the
// order of the GlobalCtxEvent alternatives. Tests that use Python collect their lines first and
// pass them to one process, except the time zone test, which starts a process per zone and changes
// the TZ of the test process while it runs.
velmora::net::Url url(std::string_view text) { return velmora::net::Url::parse(text).value(); }
velmora::net::Ipv4Inet v4(std::string_view text) { return velmora::net::parse_ipv4_inet(text).value(); }
velmora::net::Ipv6Inet v6(std::string_view text) { return velmora::net::parse_ipv6_inet(text).value(); }
velmora::net::Ipv4Network v4net(std::string_view text) { return velmora::net::parse_ipv4_network(text).value(); }
velmora::net::Ipv6Network v6net(std::string_view text) { return velmora::net::parse_ipv6_network(text).value(); }

::api::instance::PeerConnInfo sample_conn() {
  ::api::instance::PeerConnInfo info;
  info.set_conn_id("a");
  info.set_my_peer_id(1);
  info.set_peer_id(2);
  auto* tunnel = info.mutable_tunnel();
  tunnel->set_tunnel_type("tcp");
  tunnel->mutable_local_addr()->set_url("tcp://10.0.0.2:50000");
  tunnel->mutable_remote_addr()->set_url("tcp://192.0.2.1:11010");
  // Touching the submessage makes it present with zero counters, so the text has a stats object.
  // Without this call it would be null, as the edge case test shows.
  info.mutable_stats();
  info.set_is_client(true);
  info.set_network_name("b");
  // Key bytes are written as an array of numbers, here [1,2], and the remote key left unset
  // becomes [].
  info.set_noise_local_static_pubkey(std::string("\x01\x02", 2));
  return info;
}

::common::PortForwardConfigPb sample_forward() {
  ::common::PortForwardConfigPb cfg;
  cfg.mutable_bind_addr()->set_port(8080);
  // Setting the address, even to 0, selects the IPv4 form, so "ip" is an object. The destination
  // below sets just a port, and its "ip" is null.
  cfg.mutable_bind_addr()->mutable_ipv4()->set_addr(0);
  cfg.mutable_dst_addr()->set_port(80);
  return cfg;
}

::api::config::InstanceConfigPatch sample_patch() {
  ::api::config::InstanceConfigPatch patch;
  patch.set_hostname("a");
  auto* route = patch.add_routes();
  route->set_action(::api::config::ConfigPatchAction(0));
  // The prefix length stays unset and is still written, as "network_length":0.
  route->mutable_cidr()->mutable_address()->set_addr(0);
  patch.set_disable_relay_data(true);
  return patch;
}

struct EventCase {
  GlobalCtxEvent event;
  std::string json;
};

// The position in this list has to equal the index of the alternative in GlobalCtxEvent, so a new
// event kind needs its case at the same place as in the variant.
std::vector<EventCase> every_variant() {
  // Shared by the added and removed events, which wrap it in their own key. The loss rate of zero
  // is written 0.0, not 0.
  const std::string conn =
      R"({"conn_id":"a","my_peer_id":1,"peer_id":2,"features":[],"tunnel":{"tunnel_type":"tcp","local_addr":{"url":"tcp://10.0.0.2:50000"},"remote_addr":{"url":"tcp://192.0.2.1:11010"},"resolved_remote_addr":null},"stats":{"rx_bytes":0,"tx_bytes":0,"rx_packets":0,"tx_packets":0,"latency_us":0},"loss_rate":0.0,"is_client":true,"network_name":"b","is_closed":false,"noise_local_static_pubkey":[1,2],"noise_remote_static_pubkey":[],"secure_auth_level":0,"peer_identity_type":0})";
  // The shape follows the payload: one value stands bare after the event's name, several unnamed
  // values form an array, named fields form an object, and an event without payload is just its
  // name as a string. Absent optional values are written as null, so array positions do not shift.
  return {
      {TunDeviceReady{"a"}, R"({"TunDeviceReady":"a"})"},
      {TunDeviceError{"a"}, R"({"TunDeviceError":"a"})"},
      {PeerAdded{1039251423}, R"({"PeerAdded":1039251423})"},
      {PeerRemoved{1039251423}, R"({"PeerRemoved":1039251423})"},
      {PeerConnAdded{sample_conn()}, R"({"PeerConnAdded":)" + conn + "}"},
      {PeerConnRemoved{sample_conn()}, R"({"PeerConnRemoved":)" + conn + "}"},
      {ListenerAdded{url("tcp://0.0.0.0:11010")}, R"({"ListenerAdded":"tcp://0.0.0.0:11010"})"},
      {ListenerAddFailed{url("udp://0.0.0.0:11010"), "a"}, R"({"ListenerAddFailed":["udp://0.0.0.0:11010","a"]})"},
      {ListenerAcceptFailed{url("tcp://0.0.0.0:11010"), "a"},
       R"({"ListenerAcceptFailed":["tcp://0.0.0.0:11010","a"]})"},
      {ConnectionAccepted{"a", "b"}, R"({"ConnectionAccepted":["a","b"]})"},
      {ConnectionError{"a", "b", "c"}, R"({"ConnectionError":["a","b","c"]})"},
      {ListenerPortMappingEstablished{url("udp://0.0.0.0:11010"), url("udp://198.51.100.7:40312"), "a"},
       R"({"ListenerPortMappingEstablished":{"local_listener":"udp://0.0.0.0:11010","mapped_listener":"udp://198.51.100.7:40312","backend":"a"}})"},
      {Connecting{url("tcp://192.0.2.1:11010")}, R"({"Connecting":"tcp://192.0.2.1:11010"})"},
      {ConnectError{"a", "b", "c"}, R"({"ConnectError":["a","b","c"]})"},
      {VpnPortalStarted{"a"}, R"({"VpnPortalStarted":"a"})"},
      {VpnPortalClientConnected{"a", "b"}, R"({"VpnPortalClientConnected":["a","b"]})"},
      {VpnPortalClientDisconnected{"a", "b"}, R"({"VpnPortalClientDisconnected":["a","b"]})"},
      {DhcpIpv4Changed{std::nullopt, v4("10.126.126.5/24")}, R"({"DhcpIpv4Changed":[null,"10.126.126.5/24"]})"},
      {DhcpIpv4Conflicted{v4("10.126.126.5/24")}, R"({"DhcpIpv4Conflicted":"10.126.126.5/24"})"},
      {PublicIpv6Changed{v6("2001:db8:1::5/64"), std::nullopt}, R"({"PublicIpv6Changed":["2001:db8:1::5/64",null]})"},
      {PublicIpv6RoutesUpdated{{v6net("2001:db8:1::/64")}, {}}, R"({"PublicIpv6RoutesUpdated":[["2001:db8:1::/64"],[]]})"},
      {PortForwardAdded{sample_forward()},
       R"({"PortForwardAdded":{"bind_addr":{"port":8080,"ip":{"Ipv4":{"addr":0}}},"dst_addr":{"port":80,"ip":null},"socket_type":0}})"},
      {ConfigPatched{sample_patch()},
       R"({"ConfigPatched":{"hostname":"a","ipv4":null,"ipv6":null,"port_forwards":[],"acl":null,"proxy_networks":[],"routes":[{"action":0,"cidr":{"address":{"addr":0},"network_length":0}}],"exit_nodes":[],"mapped_listeners":[],"connectors":[],"ipv6_public_addr_provider":null,"ipv6_public_addr_auto":null,"ipv6_public_addr_prefix":null,"disable_relay_data":true}})"},
      {ProxyCidrsUpdated{{v4net("192.168.10.0/24")}, {}}, R"({"ProxyCidrsUpdated":[["192.168.10.0/24"],[]]})"},
      {UdpBroadcastRelayStartResult{"a", std::nullopt},
       R"({"UdpBroadcastRelayStartResult":{"capture_backend":"a","error":null}})"},
      {CredentialChanged{}, R"("CredentialChanged")"},
  };
}

// Python reads the text with key order kept and writes it back compactly: equal texts mean the text is JSON whose
// keys stand in the order written, with nothing Python would read differently.
std::string python_round_trip(const std::string& lines) {
  auto r = velmora::testing::run_python(
      "import sys, json, collections\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    v = json.loads(line, object_pairs_hook=collections.OrderedDict)\n"
      "    print(json.dumps(v, separators=(',', ':'), ensure_ascii=False))\n",
      {}, lines);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(EventJson, EveryVariantHasItsText) {
  const auto cases = every_variant();
  // Fails when an alternative is added to the variant without a case here, and stops before the
  // loop compares misplaced entries.
  ASSERT_EQ(cases.size(), std::variant_size_v<GlobalCtxEvent>);
  std::string lines;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The count alone would accept one kind listed twice and another left out; comparing the index
    // with the position rules that out.
    EXPECT_EQ(cases[i].event.index(), i);
    EXPECT_EQ(event_json(cases[i].event), cases[i].json) << global_ctx::event_name(cases[i].event);
    lines += event_json(cases[i].event) + "\n";
  }
  EXPECT_EQ(python_round_trip(lines), lines);
}

TEST(EventJson, EdgeCasesOfPayloads) {
  auto conn = sample_conn();
  // JSON has no NaN, so the loss rate is expected as null rather than as a number.
  conn.set_loss_rate(std::numeric_limits<float>::quiet_NaN());
  conn.clear_stats();
  const auto text = event_json(PeerConnAdded{conn});
  EXPECT_NE(text.find(R"("stats":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("loss_rate":null)"), std::string::npos) << text;

  const std::vector<EventCase> cases = {
      {DhcpIpv4Conflicted{std::nullopt}, R"({"DhcpIpv4Conflicted":null})"},
      {DhcpIpv4Conflicted{v4("10.126.126.5/32")}, R"({"DhcpIpv4Conflicted":"10.126.126.5"})"},
      {ProxyCidrsUpdated{}, R"({"ProxyCidrsUpdated":[[],[]]})"},
      {PublicIpv6Changed{v6("2001:db8::1/128"), v6("2001:0db8:0:0:1:0:0:1/64")},
       R"({"PublicIpv6Changed":["2001:db8::1","2001:db8::1:0:0:1/64"]})"},
      {UdpBroadcastRelayStartResult{std::nullopt, "a"},
       R"({"UdpBroadcastRelayStartResult":{"capture_backend":null,"error":"a"}})"},
      {ConnectionError{"q\"n\n\x01\x7f", "\\\b\t\f\r\x1f", "h\xc3\xa9llo"},
       "{\"ConnectionError\":[\"q\\\"n\\n\\u0001\x7f\",\"\\\\\\b\\t\\f\\r\\u001f\",\"h\xc3\xa9llo\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.json);

  ::common::PortForwardConfigPb empty;
  EXPECT_EQ(event_json(PortForwardAdded{empty}), R"({"PortForwardAdded":{"bind_addr":null,"dst_addr":null,"socket_type":0}})");
}

TEST(EventJson, GroupSecretsAreMaskedAndTheShapeKept) {
  ::api::config::InstanceConfigPatch patch;
  // The accessors create the nested messages on the way down, so the group exists although no
  // chain was added.
  auto* group = patch.mutable_acl()->mutable_acl()->mutable_acl_v1()->mutable_group();
  auto* one = group->add_declares();
  one->set_group_name("ops");
  one->set_group_secret("hunter2-secret");
  auto* two = group->add_declares();
  two->set_group_name("dev");
  // An empty secret gets the same mask as a real one, so the text does not show which group has a
  // secret set.
  two->set_group_secret("");
  group->add_members("ops");
  const auto text = event_json(ConfigPatched{patch});
  // Searching for a part of the secret also catches a text that leaks it incompletely masked.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  const std::string masked = "\"group_secret\":\"" + std::string(kMaskedSecret) + "\"";
  EXPECT_NE(text.find(R"({"group_name":"ops",)" + masked + "}"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"group_name":"dev",)" + masked + "}"), std::string::npos) << text;
  // The empty chain list is still written, so masking leaves the surrounding structure as it was.
  EXPECT_NE(text.find(R"("acl":{"acl":{"acl_v1":{"chains":[],"group":{"declares":[)"), std::string::npos) << text;
  EXPECT_EQ(python_round_trip(text + "\n"), text + "\n");
}

TEST(EventJson, LossRatesAreShortestFloat32AsNumpyWritesThem) {
  // The values include the ends of the float range: the largest finite value, the smallest normal
  // one (1.17549435e-38) and the smallest subnormal one (1e-45). 1/3 needs many digits, and
  // 16777216 is a whole number that has to keep its float form.
  const std::vector<float> values = {0.0f, 0.25f, 0.1f, 1.0f / 3.0f, 1e-7f, 123456.79f, 3.4028235e38f,
                                     1.17549435e-38f, 1e-45f, -2.5f, 16777216.0f, 0.3f};
  std::string lines;
  for (float v : values) {
    auto conn = sample_conn();
    conn.set_loss_rate(v);
    const auto text = event_json(PeerConnAdded{conn});
    // 12 is the length of "loss_rate" with its two quotes and the colon. The value then runs up to
    // the next comma, which is there because is_client follows.
    const auto start = text.find("\"loss_rate\":") + 12;
    const auto value = text.substr(start, text.find(',', start) - start);
    // A point or an exponent has to appear, so that a reader takes a whole number such as 16777216
    // as a float and not as an integer.
    EXPECT_TRUE(value.find_first_of(".e") != std::string::npos) << value;
    std::uint32_t bits;
    // The exact bits go to Python beside the text, so the expected value does not pass through a
    // decimal form that could round it.
    std::memcpy(&bits, &v, 4);
    lines += value + " " + std::to_string(bits) + "\n";
  }
  // The first assertion needs the text to read back as the same float32. The second compares as
  // doubles and is stricter: 0.10000000149011612 would pass the first for 0.1f, but it is not the
  // value of the short form 0.1.
  auto r = velmora::testing::run_python(
      "import sys, json, numpy, struct\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    text, bits = line.split()\n"
      "    want = numpy.frombuffer(struct.pack('<I', int(bits)), dtype=numpy.float32)[0]\n"
      "    got = numpy.float32(json.loads(text))\n"
      "    assert got == want, (text, repr(want))\n"
      "    assert float(text) == float(repr(want)), (text, repr(want))\n",
      {}, lines);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

TEST(EventJson, Ipv6TextsMatchPythonsCompressedForm) {
  // The inputs exercise the choice of the zero run: a lone zero group stays written out, as in
  // 2001:db8:0:1:1:1:1:1, and the longer of two runs is shortened, so 1:0:0:2:0:0:0:3 becomes
  // 1:0:0:2::3.
  const std::vector<std::string> inputs = {"2001:db8:0:0:1:0:0:1/64", "::/0", "::1/128", "fe80::1:0:0:0/10",
                                           "2001:db8:0:1:1:1:1:1/100", "1:0:0:2:0:0:0:3/77"};
  std::string lines;
  for (const auto& input : inputs) {
    lines += input + " " + event_json(PublicIpv6Changed{v6(input), std::nullopt}) + "\n";
  }
  // The input address has no space, so splitting once at the first space leaves the JSON text
  // whole. ipaddress supplies the expected form, with the prefix removed by hand at 128.
  auto r = velmora::testing::run_python(
      "import sys, json, ipaddress\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    given, text = line.split(' ', 1)\n"
      "    got = json.loads(text)['PublicIpv6Changed'][0]\n"
      "    i = ipaddress.IPv6Interface(given)\n"
      "    want = str(i.ip) if i.network.prefixlen == 128 else str(i)\n"
      "    assert got == want, (got, want)\n",
      {}, lines);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

TEST(EventJson, TimeTextsFollowTheFractionAndOffsetRules) {
  using std::chrono::sys_days;
  const auto base = sys_days{std::chrono::year{2025} / 5 / 6} + std::chrono::hours(12) + std::chrono::minutes(3) +
                    std::chrono::seconds(27);
  struct TimeCase {
    nanoseconds fraction;
    // Seconds east of UTC; negative values lie to the west.
    std::int32_t offset;
    std::string text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 500 ms is .500 and 500
  // µs is .000500. The wall time uses the exact offset and the written offset is rounded to the
  // minute: -5:30:30 turns 12:03:27 into 06:32:57 and is shown as -05:31, while +5:30:29 is shown
  // as +05:30. At -13 hours the date moves back to 5 May.
  const std::vector<TimeCase> cases = {
      {nanoseconds(512'000'000), 7200, "2025-05-06T14:03:27.512+02:00"},
      {nanoseconds(0), 0, "2025-05-06T12:03:27Z"},
      {nanoseconds(512'004'000), 7200, "2025-05-06T14:03:27.512004+02:00"},
      {nanoseconds(500'000'000), 0, "2025-05-06T12:03:27.500Z"},
      {nanoseconds(500'000), 0, "2025-05-06T12:03:27.000500Z"},
      {nanoseconds(1), 0, "2025-05-06T12:03:27.000000001Z"},
      {nanoseconds(0), -(5 * 3600 + 30 * 60 + 30), "2025-05-06T06:32:57-05:31"},
      {nanoseconds(0), 5 * 3600 + 30 * 60 + 29, "2025-05-06T17:33:56+05:30"},
      {nanoseconds(0), -13 * 3600, "2025-05-05T23:03:27-13:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_text(LocalTime{base + c.fraction, c.offset}), c.text);
  }
  EventRecord record{LocalTime{base + nanoseconds(512'000'000), 7200}, CredentialChanged{}};
  EXPECT_EQ(event_record_json(record), R"({"time":"2025-05-06T14:03:27.512+02:00","event":"CredentialChanged"})");
  // The whole-second time has no fraction, and both addresses of the change are present, so
  // neither place in the array is null.
  record = EventRecord{LocalTime{base + std::chrono::seconds(1), 0}, DhcpIpv4Changed{v4("10.126.126.5/24"), v4("10.126.126.9/24")}};
  EXPECT_EQ(event_record_json(record),
            R"({"time":"2025-05-06T12:03:28Z","event":{"DhcpIpv4Changed":["10.126.126.5/24","10.126.126.9/24"]}})");
}

// The offset the C library gives for a TZ rule, written rounded to whole minutes, and the wall time Python's
// datetime reads back under the same rule.
TEST(EventJson, LocalTimesUnderOddTimeZonesReadBackInPython) {
  const char* saved = std::getenv("TZ");
  // The text is copied because the pointer from getenv may stop being valid once setenv runs.
  // Afterwards the pointer serves just to tell whether TZ was set.
  const std::string saved_tz = saved ? saved : "";
  // In a POSIX TZ rule the sign is reversed: XXX-05:30:30 lies 5:30:30 east of UTC and
  // XXX+05:30:30 as far west. XXX+00:00:20 is 20 seconds west, which rounds to an offset of zero
  // although the wall time still moves.
  const std::vector<std::string> zones = {"XXX-05:30:30", "XXX+05:30:30", "UTC0", "XXX+00:00:20", "XXX-14"};
  const std::int64_t seconds = 1746532999;  // 2025-05-06T12:03:19Z
  for (const auto& zone : zones) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    const auto instant = std::chrono::sys_time<nanoseconds>(std::chrono::seconds(seconds)) + nanoseconds(250'000'000);
    const auto text = time_text(to_local(instant));
    // The child process sets the zone itself and works out the wall time from the same instant.
    // The written offset has to be whole minutes and at most 30 seconds from the real one, which
    // is exactly the distance for the half-minute zones.
    auto r = velmora::testing::run_python(
        "import sys, os, time, datetime\n"
        "os.environ['TZ'] = sys.argv[1]; time.tzset()\n"
        "got = datetime.datetime.fromisoformat(sys.argv[2])\n"
        "t = time.localtime(int(sys.argv[3]))\n"
        "wall = datetime.datetime(*t[:6], 250000)\n"
        "assert got.replace(tzinfo=None) == wall, (got, wall)\n"
        "off = got.utcoffset().total_seconds()\n"
        "assert off % 60 == 0 and abs(off - t.tm_gmtoff) <= 30, (off, t.tm_gmtoff)\n"
        "if t.tm_gmtoff == 0: assert sys.argv[2].endswith('Z')\n",
        {zone, text, std::to_string(seconds)});
    // A failed expectation lets the loop go on; a fatal assertion would return from the test
    // before TZ is restored below.
    EXPECT_EQ(r.exit_code, 0) << zone << " " << text << "\n" << r.err;
  }
  // An unset TZ differs from an empty one, so the variable is removed again if it was not set
  // before. Later tests in this process would otherwise run under the last zone.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace tarnwick::launcher
