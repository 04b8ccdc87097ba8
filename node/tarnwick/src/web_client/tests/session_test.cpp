// The heartbeat request's fields and the report time's text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tarnwick/web_client/session.hpp"

namespace tarnwick::web_client {
namespace {

using namespace std::chrono;

TEST(WebSession, ReportTimeFractionsAndOffsets) {
  // 2026-03-05T08:15:02Z plus a fraction.
  const velmora::async::WallTime base{seconds(1772698502)};
  struct Case {
    nanoseconds fraction;
    long offset_seconds;
    const char* text;
  };
  const Case cases[] = {
      {0ns, 0, "2026-03-05T08:15:02+00:00"},
      {250ms, 3600, "2026-03-05T09:15:02.250+01:00"},
      {1500us, -12600, "2026-03-05T04:45:02.001500-03:30"},
      {7ns, 20700, "2026-03-05T14:00:02.000000007+05:45"},
      {0ns, -28800, "2026-03-05T00:15:02-08:00"},
      // An offset of seconds is rounded to whole minutes.
      {0ns, 3629, "2026-03-05T09:15:02+01:00"},
      {0ns, 3631, "2026-03-05T09:16:02+01:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report_time(base + duration_cast<system_clock::duration>(c.fraction), c.offset_seconds), c.text);
  }
}

TEST(WebSession, HeartbeatRequestCarriesTheContextAndTheBeat) {
  WebClientContext context;
  context.user_token = "tok";
  context.hostname = "box";
  context.device_os = {"linux", "12", "Debian"};
  context.machine_id = common::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff").value();
  context.version = "1.2.3";
  const auto inst = common::Uuid::parse("00112233-4455-4677-8899-aabbccddeeff").value();
  const auto running = common::Uuid::parse("ffeeddcc-bbaa-4988-7766-554433221100").value();
  const auto request = build_heartbeat_request(context, inst, {running}, "2026-03-05T09:15:02+01:00");
  EXPECT_EQ(request.machine_id().part1(), 0x6f9619ffu);
  EXPECT_EQ(request.machine_id().part4(), 0x4fc964ffu);
  EXPECT_EQ(request.inst_id().part2(), 0x44554677u);
  ASSERT_EQ(request.running_network_instances_size(), 1);
  EXPECT_EQ(request.running_network_instances(0).part1(), 0xffeeddccu);
  EXPECT_EQ(request.user_token(), "tok");
  EXPECT_EQ(request.tarnwick_version(), "1.2.3");
  EXPECT_EQ(request.hostname(), "box");
  EXPECT_EQ(request.device_os().distribution(), "Debian");
  EXPECT_TRUE(request.support_config_source());
  EXPECT_EQ(request.report_time(), "2026-03-05T09:15:02+01:00");
}

}  // namespace
}  // namespace tarnwick::web_client
