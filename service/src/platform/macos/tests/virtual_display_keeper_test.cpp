// The virtual-display keeper against the Python fake owner on a manual clock that moves in small steps while the
// owner process runs in real time: when it starts an owner and when not, an owner that ends by itself, a real
// display active beside the virtual one for 5 s, a spawn failure kept published, and the stop of every display.
#include <chrono>
#include <thread>

#include "owner_fixture.hpp"
#include "service/config/config.hpp"
#include "service/platform_macos/virtual_display_keeper.hpp"
#include "velmora/async/select.hpp"

namespace service::platform_macos {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class Keeper : public OwnerFixture {
 protected:
  void SetUp() override {
    OwnerFixture::SetUp();
    display_checks().session_active = [this] { return session_; };
    display_checks().has_other_active = [this](std::uint32_t) { return other_active_; };
    config::Config::set_option("velmora-virtual-display", "Y");
  }

  // Runs the keeper beside `script` until the script ends (the keeper is then cancelled). The clock moves at most
  // 5 ms per real millisecond, so the owner's lines arrive long before the client's 8 s limit in clock time.
  void run(std::function<asio::awaitable<void>()> script) {
    asio::io_context io;
    clock_.attach(io);
    auto body = [&]() -> asio::awaitable<void> {
      co_await velmora::async::select(virtual_display_keeper(clock_, executable()), script());
    };
    velmora::testing::run_coro(io, body(), {.limit = std::chrono::seconds(60), .when_idle = [this] {
      std::this_thread::sleep_for(1ms);
      const auto next = clock_.next_deadline();
      if (!next) return false;
      const auto now = clock_.now();
      clock_.advance(std::min<velmora::async::Duration>(*next > now ? *next - now : 0ms, 5ms));
      return true;
    }});
    clock_.detach(io);
  }
  asio::awaitable<void> wait(velmora::async::Duration span) { co_await clock_.sleep_for(span); }
  static std::size_t owners() { return owned_displays().owners.size(); }
  static nlohmann::json published() { return nlohmann::json::parse(virtual_display_state_json()); }
  velmora::async::ManualClock clock_;
  bool session_ = true;
  bool other_active_ = false;
};

TEST_F(Keeper, StartsOneOwnerOnlyWhenAskedAndTheSessionIsThisUsers) {
  steps(nlohmann::json::array({{{"show", 40}}, {{"write", ready_line(40, required_modes())}}}));
  config::Config::set_option("velmora-virtual-display", "N");
  session_ = false;
  run([&]() -> asio::awaitable<void> {
    co_await wait(1s);
    EXPECT_EQ(owners(), 0u);  // the option is "N"
    config::Config::set_option("velmora-virtual-display", "Y");
    co_await wait(1s);
    EXPECT_EQ(owners(), 0u);  // nobody at the console
    session_ = true;
    for (int i = 0; i < 100 && owners() == 0; ++i) co_await wait(250ms);
    EXPECT_EQ(owners(), 1u);
    co_await wait(2s);
    EXPECT_EQ(owners(), 1u);  // one runs: no second start
    const auto state = published();
    EXPECT_EQ(state["display_id"], 40);
    EXPECT_EQ(state["owned_displays"], nlohmann::json{"40"});
    EXPECT_EQ(state["error"], "");
    EXPECT_EQ(config::Config::get_option("velmora-virtual-display"), "Y");
  });
}

TEST_F(Keeper, AnOwnerThatEndsIsReapedAndNotRestartedUntilTheOptionTurnsAgain) {
  steps(nlohmann::json::array({{{"show", 41}}, {{"write", ready_line(41, required_modes())}}, {{"sleep", 0.3}},
                               {{"exit", 0}}}));
  const auto argv_file = dir_.path() / "argv.json";
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100 && owners() == 0; ++i) co_await wait(250ms);
    EXPECT_EQ(owners(), 1u);
    if (owners() != 1) co_return;
    std::filesystem::remove(argv_file);
    for (int i = 0; i < 400 && owners() == 1; ++i) co_await wait(50ms);  // the owner ends in real time
    EXPECT_EQ(owners(), 0u);
    co_await wait(2s);
    EXPECT_EQ(owners(), 0u);
    EXPECT_FALSE(std::filesystem::exists(argv_file));  // no second start while "Y" stayed
    config::Config::set_option("velmora-virtual-display", "N");
    co_await wait(500ms);
    config::Config::set_option("velmora-virtual-display", "Y");
    for (int i = 0; i < 100 && !std::filesystem::exists(argv_file); ++i) co_await wait(250ms);
    EXPECT_TRUE(std::filesystem::exists(argv_file));
  });
}

TEST_F(Keeper, ARealDisplayActiveForFiveSecondsStopsTheOwners) {
  steps(nlohmann::json::array({{{"show", 42}}, {{"write", ready_line(42, required_modes())}}}));
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100 && owners() == 0; ++i) co_await wait(250ms);
    EXPECT_EQ(owners(), 1u);
    if (owners() != 1) co_return;
    other_active_ = true;
    co_await wait(4500ms);
    other_active_ = false;  // gone again before 5 s: nothing changes
    co_await wait(1s);
    EXPECT_EQ(owners(), 1u);
    other_active_ = true;
    for (int i = 0; i < 100 && owners() == 1; ++i) co_await wait(250ms);
    EXPECT_EQ(owners(), 0u);
    EXPECT_EQ(config::Config::get_option("velmora-virtual-display"), "N");
  });
}

TEST_F(Keeper, ASpawnFailureStaysPublishedUntilTheOptionChanges) {
  steps(nlohmann::json::array({{{"write", "{\"phase\":\"creation_failed\"}\n"}}, {{"exit", 1}}}));
  const std::string failed = "屏幕未在预期时间内就绪，已停止本次创建。";
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100 && published()["error"] == ""; ++i) co_await wait(250ms);
    EXPECT_EQ(published()["error"], failed);
    co_await wait(2s);  // eight cycles later
    EXPECT_EQ(published()["error"], failed);
    EXPECT_EQ(owners(), 0u);
    config::Config::set_option("velmora-virtual-display", "N");
    co_await wait(500ms);
    EXPECT_EQ(published()["error"], "");
  });
}

TEST_F(Keeper, StoppingEveryDisplaySetsTheOptionOff) {
  steps(nlohmann::json::array({{{"show", 43}}, {{"write", ready_line(43, required_modes())}}}));
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100 && owners() == 0; ++i) co_await wait(250ms);
    EXPECT_EQ(owners(), 1u);
    if (owners() != 1) co_return;
    // The only active display cannot go: the failure is published and the option stays.
    const std::string only = "这是唯一可用屏幕，暂不能关闭。";
    EXPECT_EQ(co_await stop_all_virtual_displays(clock_), only);
    EXPECT_EQ(published()["error"], only);
    EXPECT_EQ(owners(), 1u);
    EXPECT_EQ(config::Config::get_option("velmora-virtual-display"), "Y");
    other_active_ = true;
    auto failure = co_await stop_all_virtual_displays(clock_);
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(owners(), 0u);
    EXPECT_EQ(config::Config::get_option("velmora-virtual-display"), "N");
    EXPECT_EQ(published()["owned_displays"], nlohmann::json::array());
    co_await wait(1s);
    EXPECT_EQ(owners(), 0u);  // "N": no new start
  });
}

}  // namespace
}  // namespace service::platform_macos
