// Version numbers, the user name, the install check and the seconds wait.
#include "service/config/util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>

#include "service/config/app_name.hpp"
#include "store_fixture.hpp"
#include "velmora/async/clock.hpp"

namespace service::config::testing {
namespace {

TEST(VersionNumber, EveryRowOfTheTable) {
  struct Case {
    const char* text;
    std::int64_t number;
  } cases[] = {
      {"1.2.3", 1002030},     {"1.1.10", 1001100},   {"1.2.3-4", 1002034},      {"1.2.3-12", 1002042},
      {"1.2.3-beta", 1002030}, {"1.2.3-", 1002030},   {"1.2.3--5", 1002030},     {"1.2.3-+7-9", 1002037},
      {"1.2.3.4", 1002003040}, {"1.2.x", 1002000},    {"1.2.", 1002000},         {"1..3", 1000030},
      {"10.0", 10000},         {"2", 20},             {"+1.2", 1020},            {" 1.2", 20},
      {"99999999999999999999.1", 10}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(get_version_number(c.text), c.number) << "'" << c.text << "'";
}

TEST(VersionNumber, HugeInputsSaturateInsteadOfOverflowing) {
  EXPECT_EQ(get_version_number("999.999.999.999.999.999.999.999"), INT64_MAX);
  EXPECT_EQ(get_version_number("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(get_version_number("-5"), 5);  // an empty release part, then the build piece
  EXPECT_EQ(get_version_number("1-9223372036854775807"), INT64_MAX);
}

class UtilTest : public StoreTest {};

TEST_F(UtilTest, UserName) {
  facts_->user_name = std::string("alice");
  EXPECT_EQ(current_username_or_unknown(), "alice");
  facts_->user_name = std::string("root\0\0", 6);
  EXPECT_EQ(current_username_or_unknown(), "root");
  facts_->user_name = std::string("");
  EXPECT_EQ(current_username_or_unknown(), "Unknown");
  facts_->user_name = std::string("\xff");
  EXPECT_EQ(current_username_or_unknown(), "Unknown");
  facts_->user_name = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::NotFound, "none"});
  EXPECT_EQ(current_username_or_unknown(), "Unknown");
}

TEST_F(UtilTest, InstalledOnlyInsideTheApplicationsBundle) {
  set_product_app_name();
  const std::string apps = (dir_.path() / "root/Applications").string();
  struct Case {
    std::string path;
    bool installed;
  } cases[] = {
      {apps + "/Velmora.app/Contents/MacOS/service", true},
      {apps + "/Velmora.appendix/x", true},  // a text prefix test: a longer bundle name passes too
      {"/Volumes/Velmora/Velmora.app/Contents/MacOS/service", false},
      {dir_.path().string() + "/Users/me/Applications/Velmora.app/Contents/MacOS/service", false},
      {apps + "/Other.app/Contents/MacOS/service", false},
  };
  for (const auto& c : cases) {
    facts_->exe_path = c.path;
    EXPECT_EQ(is_installed(), c.installed) << c.path;
  }
  facts_->exe_path = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::Unreadable, "no"});
  EXPECT_FALSE(is_installed());
}

TEST(SleepSeconds, WaitsOnTheGivenClockWithoutBlockingAndCancelsWhenAbandoned) {
  using std::chrono::milliseconds;
  velmora::async::ManualClock clock;
  {
    boost::asio::io_context io;
    clock.attach(io);
    bool finished = false;
    int other_ticks = 0;
    bool no_wait = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await sleep_seconds(clock, 0.5f);
          finished = true;
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            co_await sleep_seconds(clock, 0.125f);
            ++other_ticks;
          }
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await sleep_seconds(clock, -1.0f);
          co_await sleep_seconds(clock, std::numeric_limits<float>::quiet_NaN());
          no_wait = true;
        },
        boost::asio::detached);
    clock.run_until_idle();
    EXPECT_TRUE(no_wait);
    clock.advance(milliseconds(124));
    EXPECT_EQ(other_ticks, 0);
    clock.advance(milliseconds(1));
    EXPECT_EQ(other_ticks, 1);
    clock.advance(milliseconds(250));  // the short waits run on while the long one is pending
    EXPECT_EQ(other_ticks, 3);
    clock.advance(milliseconds(124));
    EXPECT_FALSE(finished);
    clock.advance(milliseconds(1));
    EXPECT_TRUE(finished);
    clock.detach(io);
  }

  // Abandoned: the io_context is destroyed with the wait pending; the wait is gone with it.
  {
    boost::asio::io_context abandoned;
    clock.attach(abandoned);
    bool woke = false;
    boost::asio::co_spawn(
        abandoned,
        [&]() -> boost::asio::awaitable<void> {
          co_await sleep_seconds(clock, 1.5f);
          woke = true;
        },
        boost::asio::detached);
    clock.run_until_idle();
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(woke);
    clock.detach(abandoned);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(std::chrono::seconds(2));  // nothing is left to wake against the test's dead locals
}

}  // namespace
}  // namespace service::config::testing
