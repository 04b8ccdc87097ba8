// The heartbeat request's fields, the report time's text, and the management services a session serves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "api_manage.svc.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "tarnwick/web_client/session.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::web_client {
namespace {

using namespace std::chrono;

// The fraction is written with no digits or with 3, 6 or 9, whichever is the shortest that loses
// nothing: 250 ms gives .250, 1500 us gives .001500 and 7 ns needs all nine.
TEST(WebSession, ReportTimeFractionsAndOffsets) {
  // 2026-03-05T08:15:02Z plus a fraction.
  const velmora::async::WallTime base{seconds(1772698502)};
  struct Case {
    nanoseconds fraction;
    long offset_seconds;
    const char* text;
  };
  // The offset moves the clock reading as well as the suffix: -12600 s is -03:30, so 08:15:02
  // becomes 04:45:02. The rounded offset is the one applied: 3631 s is 60 min 31 s, which counts
  // as 61 minutes and gives 09:16:02 with the seconds unchanged.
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
    // The cast is needed because the system clock's tick differs between platforms; with one
    // coarser than a nanosecond, the 7 ns row would lose its fraction.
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
  // The time is handed in as finished text, so the expected request does not depend on a clock.
  const auto request = build_heartbeat_request(context, inst, {running}, "2026-03-05T09:15:02+01:00");
  // A UUID travels as four 32-bit numbers, each made of eight hex digits read from left to right.
  // part1 is the first group, part4 the last eight digits of the final group, and part2 below
  // joins the second and third groups, 4455 and 4677.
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

// The configuration server reaches the node's management services over the session, and a run it asks for goes
// through the hooks of the session's context (the portal's do nothing).
TEST(WebSession, ServesTheManagementServicesWithItsContextsHooks) {
  namespace asio = boost::asio;
  using HookResult = velmora::Result<void, common::Error>;
  asio::io_context io;
  auto context = std::make_shared<WebClientContext>();
  context->instance_manager = instance_manager::NetworkInstanceManager::create();
  context->executor = io.get_executor();
  std::vector<std::string> seen;
  // The hook notes its call and then refuses, which shows both that the session uses this
  // context's hooks and that a refusal stops the run. It holds seen by reference, so seen must
  // outlive the context's use of it.
  context->hooks.pre_run = [&seen](const config::ConfigLoader&) -> asio::awaitable<HookResult> {
    seen.push_back("pre_run");
    co_return velmora::err(common::Error::from_text("refused by the session's hooks"));
  };
  // The lambda is called in place and lives until run_coro returns, so its captures stay valid
  // while the coroutine is suspended.
  velmora::testing::run_coro(
      io,
      [&]() -> asio::awaitable<void> {
        auto [near, far] = tunnel::create_ring_tunnel_pair();
        WebSession session(std::move(near), context, true);
        // The roles are turned round here: the configuration server's end makes the calls and the
        // node's session answers them over the same tunnel.
        rpc::BidirectRpcManager server(io.get_executor());
        server.run_with_tunnel(std::move(far));
        auto scoped = std::make_shared<rpc::ScopedRpcClient>(server.client().scoped(1, 1, ""));
        ::api::manage::WebClientServiceClient web(scoped);
        proto::BaseController list_controller;
        ::api::manage::ListNetworkInstanceRequest list;
        auto listed = co_await web.list_network_instance(std::move(list_controller), std::move(list));
        // error() may be asked for only after a failure, hence the conditional in the message.
        EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
        if (listed) {
          EXPECT_EQ(listed->inst_ids_size(), 0);
        }
        proto::BaseController run_controller;
        ::api::manage::RunNetworkInstanceRequest run;
        run.mutable_config()->set_network_name("session-hooks");
        run.mutable_config()->set_networking_method(::api::manage::Standalone);
        auto ran = co_await web.run_network_instance(std::move(run_controller), std::move(run));
        EXPECT_FALSE(ran);
        if (!ran) {
          // The answer must carry the hook's own reason behind the service's prefix, so the caller
          // learns why the run was refused.
          EXPECT_NE(ran.error().message().find("pre-run hook failed: refused by the session's hooks"),
                    std::string::npos)
              << ran.error().message();
        }
        // Exactly one entry: listing did not call the hook, and the run called it once.
        EXPECT_EQ(seen, std::vector<std::string>{"pre_run"});
        // The refused run must leave no instance registered.
        EXPECT_TRUE(context->instance_manager->list_instance_ids().empty());
      }(),
      {.after_done = velmora::testing::AfterDone::Stop});
}

}  // namespace
}  // namespace tarnwick::web_client
