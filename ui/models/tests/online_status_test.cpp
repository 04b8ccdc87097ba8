// The online-status poll against the stand-in core: at once and every second the window state takes the core's
// service status and video connections and the strip learns whether the public server is used; an answer without
// an integer "status_num" keeps everything, and the poll stops with its model.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/ui/models/online_status.hpp"

namespace velmora::ui::models {
namespace {

class OnlineStatusTest : public testing::SessionFixture {};

TEST_F(OnlineStatusTest, TheWindowStateFollowsTheCoresConnectionStatusEverySecond) {
  auto strip = std::make_unique<OnlineStatusModel>(context);
  settle();
  EXPECT_EQ(calls("main_get_connect_status"), 1u) << "the first poll runs at once";
  EXPECT_EQ(stateGlobal.svcStatus.get(), SvcStatus::ready);
  EXPECT_TRUE(strip->isUsingPublicServer.get());

  struct Case {
    const char* answer;
    SvcStatus status;
    int64_t videos;
  };
  const std::vector<Case> cases = {
      {R"({"status_num": 0, "video_conn_count": 2})", SvcStatus::connecting, 2},
      {R"({"status_num": -1})", SvcStatus::notReady, 2},
      {R"({"status_num": 1, "video_conn_count": 3})", SvcStatus::ready, 3},
      {R"({"video_conn_count": 9})", SvcStatus::ready, 3},   // no status: this poll ends, all kept
      {R"({"status_num": "0"})", SvcStatus::ready, 3},
      {R"([0])", SvcStatus::ready, 3},
      {R"({"status_num": 7, "video_conn_count": 0})", SvcStatus::notReady, 0},
  };
  for (const Case& c : cases) {
    backdoor->script("main_get_connect_status", nlohmann::json{{"result", c.answer}, {"times", 1}});
    scheduler.advance(std::chrono::milliseconds(999));
    settle();
    const std::size_t before = calls("main_get_connect_status");
    scheduler.advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(calls("main_get_connect_status"), before + 1) << "one poll a second";
    EXPECT_EQ(stateGlobal.svcStatus.get(), c.status) << c.answer;
    EXPECT_EQ(stateGlobal.videoConnCount.get(), c.videos) << c.answer;
  }

  auto custom = impl->mainSetOption("custom-rendezvous-server", "rs.example.test");
  ASSERT_TRUE(await(custom));
  drive(1000);
  EXPECT_FALSE(strip->isUsingPublicServer.get());

  strip.reset();
  const std::size_t stopped = calls("main_get_connect_status");
  drive(3000);
  EXPECT_EQ(calls("main_get_connect_status"), stopped) << "the poll ends with the strip";
}

}  // namespace
}  // namespace velmora::ui::models
