// The virtual-display client against a Python fake owner: the ready line found in split and joined reads, each
// failure's text, the checks of the display it reports, the stop of an owner, closing a display and the
// published state (read back by Python's json).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "owner_fixture.hpp"
#include "service/server/display_service.hpp"
#include "velmora/async/clock.hpp"

namespace service::platform_macos {
namespace {

using namespace std::chrono_literals;
using service::testing::display_entry;
using service::testing::mode_entry;

class VirtualDisplayClient : public OwnerFixture {};

TEST_F(VirtualDisplayClient, FindsTheReadyLineInSplitAndJoinedReads) {
  const std::string ready = ready_line(77, required_modes());
  const nlohmann::json cases[] = {
      // Other phases first; the ready line split across three reads.
      nlohmann::json::array({{{"show", 77}},
                             {{"write", "{\"phase\":\"created\",\"display_id\":77}\n{\"phase\":\"mode_"}},
                             {{"sleep", 0.05}},
                             {{"write", "checked\"}\n" + ready.substr(0, 10)}},
                             {{"sleep", 0.05}},
                             {{"write", ready.substr(10)}}}),
      // Two lines in one read, the second the ready line; white space around a value is allowed.
      nlohmann::json::array({{{"show", 77}}, {{"write", "  [1, 2]  \n" + ready}}}),
  };
  for (const auto& c : cases) {
    steps(c);
    auto owner = create();
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(owner->display_id(), 77u);
    EXPECT_EQ(owner->modes(), required_modes());
    EXPECT_EQ(nlohmann::json::parse(velmora::testing::read_file(dir_.path() / "argv.json")),
              nlohmann::json{"--velmora-display-owner"});
    // The owner keeps running until its input is closed; then it ends and its display goes.
    EXPECT_FALSE(owner->reap());
    EXPECT_TRUE(velmora::testing::run_coro(stop_display_owner(*owner, velmora::async::real_clock())));
    ASSERT_TRUE(owner->exit_status());
    EXPECT_EQ(WEXITSTATUS(*owner->exit_status()), 0);
  }
}

TEST_F(VirtualDisplayClient, FailureTexts) {
  const auto modes = required_modes();
  struct Case {
    const char* name;
    nlohmann::json steps;
    const char* text;
  };
  const std::string too_much(32769, 'x');
  const Case cases[] = {
      {"creation_failed, then the end", nlohmann::json::array({{{"write", "{\"phase\":\"creation_failed\"}\n"}}, {{"exit", 1}}}),
       "屏幕未在预期时间内就绪，已停止本次创建。"},
      {"refused", nlohmann::json::array({{{"write", "{\"phase\":\"failed\",\"reason\":\"x\"}\n"}}}),
       "系统拒绝创建屏幕，原有屏幕保持可用。"},
      {"not JSON", nlohmann::json::array({{{"write", "{\"phase\": owner_ready}\n"}}}), "系统返回的屏幕状态无效。"},
      {"empty line", nlohmann::json::array({{{"write", "\n"}}}), "系统返回的屏幕状态无效。"},
      {"too much", nlohmann::json::array({{{"write", too_much}}}), "屏幕状态超出允许范围。"},
      {"id 0", nlohmann::json::array({{{"write", ready_line(0, modes)}}}), "系统未返回有效屏幕。"},
      {"id -5", nlohmann::json::array({{{"write", ready_line(-5, modes)}}}), "系统未返回有效屏幕。"},
      {"id 7.0", nlohmann::json::array({{{"write", ready_line(7.0, modes)}}}), "系统未返回有效屏幕。"},
      {"id \"7\"", nlohmann::json::array({{{"write", ready_line("7", modes)}}}), "系统未返回有效屏幕。"},
      {"id beyond 32 bits", nlohmann::json::array({{{"write", ready_line(4294967296ull, modes)}}}), "系统未返回有效屏幕。"},
      {"no id", nlohmann::json::array({{{"write", "{\"phase\":\"owner_ready\"}\n"}}}), "系统未返回有效屏幕。"},
      {"modes []", nlohmann::json::array({{{"show", 8}}, {{"write", ready_line(8, nlohmann::json::array())}}}),
       "系统未能创建所需的屏幕尺寸，已保留原有屏幕。"},
      {"no modes", nlohmann::json::array({{{"show", 8}}, {{"write", ready_line(8, nlohmann::json::value_t::discarded)}}}),
       "系统未能创建所需的屏幕尺寸，已保留原有屏幕。"},
      {"1920.0 is not an integer",
       nlohmann::json::array({{{"show", 8}},
                              {{"write", "{\"phase\":\"owner_ready\",\"display_id\":8,\"modes\":[{\"width\":1920.0,"
                                         "\"height\":1080},{\"width\":2560,\"height\":1440}]}\n"}}}),
       "系统未能创建所需的屏幕尺寸，已保留原有屏幕。"},
      {"not online", nlohmann::json::array({{{"write", ready_line(9, modes)}}}),
       "系统未能创建所需的屏幕尺寸，已保留原有屏幕。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps(c.steps);
    const auto started = std::chrono::steady_clock::now();
    auto owner = create();
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);  // none waited for the 8 s limit
  }
  // The stop of a failed attempt waited for the reported display to go: it is gone.
  EXPECT_FALSE(display_checks().online(8));

  // Sizes in any order and with further sizes are accepted.
  auto more = nlohmann::json::array({{{"width", 2048}, {"height", 1152}}, modes[1], modes[0]});
  steps(nlohmann::json::array({{{"show", 10}}, {{"write", ready_line(10, more)}}}));
  auto owner = create();
  ASSERT_TRUE(owner) << owner.error();
}

TEST_F(VirtualDisplayClient, WhereTheOwnerIs) {
  auto text = [&](ExecutablePath path) {
    auto owner = velmora::testing::run_coro(create_owned_display(velmora::async::real_clock(), path));
    return owner ? std::string("ok") : owner.error();
  };
  EXPECT_EQ(text([]() -> std::optional<std::string> { return std::nullopt; }), "无法定位后台服务。");
  EXPECT_EQ(text([]() -> std::optional<std::string> { return "service"; }), "无法定位后台服务目录。");
  EXPECT_EQ(text([&]() -> std::optional<std::string> { return (dir_.path() / "nowhere/Velmora").string(); }), "安装包中的屏幕辅助组件缺失，请重新安装。");
  std::filesystem::create_directories(dir_.path() / "dir/service");
  EXPECT_EQ(text([&]() -> std::optional<std::string> { return (dir_.path() / "dir/Velmora").string(); }), "安装包中的屏幕辅助组件缺失，请重新安装。");
  std::filesystem::create_directories(dir_.path() / "noexec");
  velmora::testing::write_file(dir_.path() / "noexec/service", "not a program");
  EXPECT_EQ(text([&]() -> std::optional<std::string> { return (dir_.path() / "noexec/Velmora").string(); }), "无法启动屏幕辅助进程。");
}

TEST_F(VirtualDisplayClient, NoReadyLineWithinEightSeconds) {
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  clock.attach(io);
  steps(nlohmann::json::array({{{"write", "{\"phase\":\"created\"}\n"}}}));  // and then nothing, holding
  const auto start = clock.now();
  auto owner = velmora::testing::run_coro(io, create_owned_display(clock, executable()),
                                          {.when_idle = velmora::testing::advance_when_idle(clock)});
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error(), "屏幕未在预期时间内就绪，已停止本次创建。");
  EXPECT_GE(clock.now() - start, 8s);
}

TEST_F(VirtualDisplayClient, ClosingADisplay) {
  std::vector<OwnedDisplay> owners;
  auto close = [&](std::uint32_t id) {
    return velmora::testing::run_coro(close_owned_display(owners, id, velmora::async::real_clock()));
  };
  steps(nlohmann::json::array({{{"show", 20}}, {{"write", ready_line(20, required_modes())}}}));
  auto owner = create();
  ASSERT_TRUE(owner) << owner.error();
  owners.push_back(std::move(*owner));
  EXPECT_EQ(close(21), "该屏幕不属于 Velmora，或已经关闭。");
  // The only active display: nothing changes.
  EXPECT_EQ(close(20), "这是唯一可用屏幕，暂不能关闭。");
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_FALSE(owners[0].reap());

  add_display(display_entry(1, nlohmann::json::array({mode_entry(1, 1440, 900, 1440, 900)}), 1));
  remember_resolution(20, 1920, 1080);
  keep_display_mode_helper(20, -1, -1, -1);
  server::add_display_service_entry("20");
  std::vector<std::uint32_t> forgotten;
  display_checks().forget_mode = [&](std::uint32_t id) { forgotten.push_back(id); };
  EXPECT_EQ(close(20), std::nullopt);
  EXPECT_TRUE(owners.empty());
  EXPECT_EQ(forgotten, std::vector<std::uint32_t>{20});
  EXPECT_FALSE(resolution_remembered(20));
  EXPECT_FALSE(display_mode_helper_kept(20));
  EXPECT_TRUE(server::display_service_entries().empty());
}

TEST_F(VirtualDisplayClient, ADisplayThatStaysOnlineKeepsItsRecord) {
  add_display(display_entry(1, nlohmann::json::array({mode_entry(1, 1440, 900, 1440, 900)}), 1));
  steps(nlohmann::json::array({{{"show_forever", 30}}, {{"write", ready_line(30, required_modes())}}}));
  auto owner = create();
  ASSERT_TRUE(owner) << owner.error();
  std::vector<OwnedDisplay> owners;
  owners.push_back(std::move(*owner));
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  clock.attach(io);
  auto failure = velmora::testing::run_coro(io, close_owned_display(owners, 30, clock),
                                            {.when_idle = velmora::testing::advance_when_idle(clock)});
  EXPECT_EQ(failure, "屏幕尚未确认移除，请稍后重试。");
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_TRUE(owners[0].reap());  // the owner ended all the same
}

TEST_F(VirtualDisplayClient, AnOwnerThatDoesNotEndAtTheEndOfItsInputIsKilledAfterFiveSeconds) {
  // The owner's last step sleeps instead of reading its input, so closing that input does not end it.
  add_display(display_entry(1, nlohmann::json::array({mode_entry(1, 1440, 900, 1440, 900)}), 1));
  const auto deaf = [](int id, const nlohmann::json& modes) {
    return nlohmann::json::array({{{"show", id}}, {{"write", ready_line(id, modes)}}, {{"sleep", 60}}});
  };

  // Closing a ready display: after 5 s of checks the owner gets SIGKILL, its display goes, the record with it.
  steps(deaf(40, required_modes()));
  auto owner = create();
  ASSERT_TRUE(owner) << owner.error();
  const pid_t pid = owner->pid();
  std::vector<OwnedDisplay> owners;
  owners.push_back(std::move(*owner));
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  clock.attach(io);
  const auto start = clock.now();
  // The stop is asked of the record itself, which keeps the exit status the stop collected.
  const bool gone = velmora::testing::run_coro(io, stop_display_owner(owners[0], clock),
                                               {.when_idle = velmora::testing::advance_when_idle(clock)});
  EXPECT_TRUE(gone);
  EXPECT_GE(clock.now() - start, 5s);
  EXPECT_LT(clock.now() - start, 6s);
  ASSERT_TRUE(owners[0].exit_status());
  EXPECT_TRUE(WIFSIGNALED(*owners[0].exit_status()));
  EXPECT_EQ(WTERMSIG(*owners[0].exit_status()), SIGKILL);
  EXPECT_NE(::kill(pid, 0), 0);  // collected: no such process any more
  EXPECT_FALSE(display_checks().online(40));
  EXPECT_EQ(velmora::testing::run_coro(close_owned_display(owners, 40, velmora::async::real_clock())),
            std::nullopt);
  EXPECT_TRUE(owners.empty());
  clock.detach(io);

  // A failed attempt stops its owner the same way before its text is returned.
  steps(deaf(41, nlohmann::json::array()));
  const auto started = std::chrono::steady_clock::now();
  auto refused = create();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "系统未能创建所需的屏幕尺寸，已保留原有屏幕。");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(display_checks().online(41));
}

TEST_F(VirtualDisplayClient, PublishedStateReadByPython) {
  std::vector<OwnedDisplay> owners;
  publish_virtual_display_state(owners, "");
  EXPECT_EQ(virtual_display_state_json(),
            R"({"available":true,"display_id":null,"enabled":false,"error":"","mode":[],"owned_displays":[],)"
            R"("pending":false,"running":false})");
  owners.emplace_back(-1, -1, nlohmann::json::array({{{"width", 1920}, {"height", 1080}}}), 5);
  owners.emplace_back(-1, -1, nullptr, 12);
  publish_virtual_display_state(owners, "屏幕尚未确认移除，请稍后重试。");
  const std::string text = virtual_display_state_json();
  auto checked = velmora::testing::run_python(
      "import json,sys\n"
      "text=sys.stdin.read()\n"
      "state=json.loads(text)\n"
      "assert text == json.dumps(state, sort_keys=True, separators=(',', ':'), ensure_ascii=False), text\n"
      "print(state['display_id'], ','.join(state['owned_displays']), state['mode'][0]['width'], state['enabled'],"
      " state['error'])\n",
      {}, text);
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "5 5,12 1920 True 屏幕尚未确认移除，请稍后重试。\n");
  EXPECT_TRUE(has_required_modes(required_modes()));
  EXPECT_FALSE(has_required_modes(nlohmann::json::object()));
}

}  // namespace
}  // namespace service::platform_macos
