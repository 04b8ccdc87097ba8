// The log filter, the throttle, the line format (parsed by Python's strptime), rotation and retention.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "service/config/log_file.hpp"
#include "service/config/log_names.hpp"
#include "store_fixture.hpp"
#include "velmora/log/throttle.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::config::testing {
namespace {

using namespace std::chrono_literals;
using velmora::log::Level;
using Clock = std::chrono::system_clock;

// The service's ten-minute throttle of a repeating warning.
TEST(LogThrottle, CountsWhatItHeldBack) {
  velmora::log::LogThrottle throttle(log::kApiRetryThrottleInterval);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0), 1u);
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0 + 1s), std::nullopt);
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0 + 2s), std::nullopt);
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0 + 599s), std::nullopt);
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0 + 600s), 4u);
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0 + 100s), std::nullopt);  // the clock went back: no time passed
  EXPECT_EQ(velmora::log::throttle_tick(throttle, t0 + 1300s), 2u);
}

TEST(LogFilter, DefaultFilter) {
  const log::Filter filter = log::default_filter();
  EXPECT_TRUE(filter.lets_through(Level::Debug, "rvk_common::config"));
  EXPECT_FALSE(filter.lets_through(Level::Trace, "rvk_common::config"));
  EXPECT_FALSE(filter.lets_through(Level::Info, "http_client::pool"));
  EXPECT_TRUE(filter.lets_through(Level::Warn, "tls"));
  EXPECT_TRUE(filter.lets_through(Level::Warn, "webrtc_ice::agent::other"));
  EXPECT_FALSE(filter.lets_through(Level::Info, "webrtc_sctp::association"));
  EXPECT_FALSE(filter.lets_through(Level::Warn, "webrtc_ice::agent::agent_internal"));
  EXPECT_TRUE(filter.lets_through(Level::Error, "webrtc_ice::agent::agent_internal"));
  EXPECT_FALSE(filter.lets_through(Level::Warn, "webrtc::peer_connection::x"));
  EXPECT_EQ(filter.loudest(), Level::Debug);
}

TEST(LogFilter, ParsedTexts) {
  auto global = log::parse_filter("Info");
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->lets_through(Level::Info, "http_client"));  // a level alone drops the library entries
  EXPECT_FALSE(global->lets_through(Level::Debug, "x"));
  EXPECT_EQ(global->loudest(), Level::Info);
  auto modules = log::parse_filter(" a::b = warn , , a , c=off,error/fa+il");
  ASSERT_TRUE(modules) << modules.error();
  EXPECT_TRUE(modules->lets_through(Level::Trace, "a::c"));
  EXPECT_FALSE(modules->lets_through(Level::Info, "a::b::x"));
  EXPECT_FALSE(modules->lets_through(Level::Error, "c"));
  EXPECT_TRUE(modules->lets_through(Level::Error, "zzz"));
  EXPECT_TRUE(modules->message_matches("a faaail here"));
  EXPECT_FALSE(modules->message_matches("passes"));
  EXPECT_EQ(modules->loudest(), Level::Trace);  // the bare module "a"
  EXPECT_EQ(log::Filter{}.loudest(), Level::Off);
  for (const char* bad : {"a b=info", "a=info=warn", "a=loud", "x/y/z", "/[", "a=info,a b"}) {
    EXPECT_FALSE(log::parse_filter(bad)) << bad;
  }
}

// The variable's pattern and the messages it is matched against come in any length: a pattern nested too deep is an
// invalid part (the default filter then applies), and a long message is matched without running out of stack.
TEST(LogFilter, PatternsAndMessagesOfAnyLength) {
  EXPECT_FALSE(log::parse_filter("info/" + std::string(100'000, '(') + std::string(100'000, ')')));
  auto flat = log::parse_filter("info/" + std::string(100'000, 'a'));
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_TRUE(flat->message_matches("x" + std::string(100'000, 'a')));
  EXPECT_FALSE(flat->message_matches("x"));
  auto any_then_x = log::parse_filter("info/.*x");
  ASSERT_TRUE(any_then_x) << any_then_x.error();
  const std::string long_message(1'000'000, 'a');
  EXPECT_FALSE(any_then_x->message_matches(long_message));
  EXPECT_TRUE(any_then_x->message_matches(long_message + "x"));
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (previous_tz_) ::setenv("TZ", previous_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  std::shared_ptr<log::FileLogger> open(std::uint64_t rotate_above = 16ULL * 1024 * 1024) {
    log::FileLoggerOptions options{dir_ / "service", "service", log::default_filter(), false,
                                   [this] { return now_; }, rotate_above, 90};
    auto logger = log::FileLogger::open(std::move(options));
    EXPECT_TRUE(logger) << (logger ? "" : logger.error());
    return *logger;
  }
  static void line(log::FileLogger& logger, Level level, std::string_view message) {
    logger.write(velmora::log::Record{level, "rvk_common::config", "src/config.cpp", 42, message, {}});
  }
  std::vector<std::string> rotated() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "service")) {
      const std::string name = entry.path().filename().string();
      if (name != "service_rCURRENT.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  velmora::testing::TempDir dir_{"rvk-log"};
  Clock::time_point now_ = Clock::from_time_t(1'720'000'000) + 123456us;  // 2024-07-03 11:46:40 CEST
  std::optional<std::string> previous_tz_;
};

TEST_F(FileLoggerTest, LinesParseWithPythonStrptime) {
  auto logger = open();
  line(*logger, Level::Error, "first message");
  now_ += 1s;
  line(*logger, Level::Info, "second: with [brackets]");
  logger->write(velmora::log::Record{Level::Warn, "x", "", 0, "unnamed", {}});
  line(*logger, Level::Trace, "filtered out");
  const std::string text = velmora::testing::read_file(logger->current_path());
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "[2024-07-03 11:46:40.123456 +02:00] ERROR [src/config.cpp:42] first message");
  auto parsed = velmora::testing::run_oracle("log_lines.py", {}, text);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  std::vector<nlohmann::json> lines;
  std::istringstream out(parsed.out);
  for (std::string l; std::getline(out, l);) lines.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["time"], "2024-07-03T11:46:40.123456+02:00");
  EXPECT_EQ(lines[1]["time"], "2024-07-03T11:46:41.123456+02:00");
  EXPECT_EQ(lines[1]["message"], "second: with [brackets]");
  EXPECT_EQ(lines[2]["file"], "<unnamed>");
  EXPECT_EQ(lines[2]["line"], 0);
}

TEST_F(FileLoggerTest, RotatesAtMidnightAndBySize) {
  now_ = Clock::from_time_t(1'720'043'940);  // 2024-07-03 23:59:00 CEST
  auto logger = open(100);
  line(*logger, Level::Info, "before midnight");
  now_ += 30s;
  line(*logger, Level::Info, "still the same day");
  EXPECT_TRUE(rotated().empty());
  now_ += 60s;  // 00:00:30 on the next day
  line(*logger, Level::Info, "after midnight");
  ASSERT_EQ(rotated(), (std::vector<std::string>{"service_r2024-07-03_23-59-00.log"}));
  EXPECT_NE(velmora::testing::read_file(dir_ / "service/service_r2024-07-03_23-59-00.log").find("still the same day"),
            std::string::npos);
  // Beyond the size limit the next line starts a new file.
  line(*logger, Level::Info, std::string(120, 'x'));
  now_ += 1s;
  line(*logger, Level::Info, "new file");
  EXPECT_EQ(rotated().size(), 2u);
  EXPECT_EQ(velmora::testing::read_file(logger->current_path()).find("xxx"), std::string::npos);
}

TEST_F(FileLoggerTest, KeepsTheNinetyNewestRotatedFiles) {
  auto logger = open(10);
  for (int i = 0; i < 92; ++i) {
    line(*logger, Level::Info, "a line longer than ten bytes");
    now_ += 1s;
  }
  const auto names = rotated();
  ASSERT_EQ(names.size(), 90u);
  // The oldest file (the first line's) is gone after the 91st rotation; the newest stays.
  EXPECT_EQ(names.front(), "service_r2024-07-03_11-46-41.log");
  EXPECT_EQ(names.back(), "service_r2024-07-03_11-48-10.log");
}

// A current file removed while the logger writes is started anew at the next line, which is not lost. When no
// file can be made (the folder gone and a file in its place) each line is told on standard error and lost, and the
// logger writes again once the folder is back.
TEST_F(FileLoggerTest, ARemovedFileIsStartedAnew) {
  auto logger = open();
  line(*logger, Level::Info, "before the removal");
  std::filesystem::remove(logger->current_path());
  ::testing::internal::CaptureStderr();
  line(*logger, Level::Info, "after the removal");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::string text = velmora::testing::read_file(logger->current_path());
  EXPECT_EQ(text.find("before the removal"), std::string::npos);
  EXPECT_NE(text.find("after the removal"), std::string::npos);

  std::filesystem::remove_all(dir_ / "service");
  velmora::testing::write_file(dir_ / "service", "in the way");
  ::testing::internal::CaptureStderr();
  line(*logger, Level::Info, "while no file can be made");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("log: cannot write to " + logger->current_path().string()),
            std::string::npos);
  std::filesystem::remove(dir_ / "service");
  std::filesystem::create_directories(dir_ / "service");
  line(*logger, Level::Info, "once the folder is back");
  text = velmora::testing::read_file(logger->current_path());
  EXPECT_EQ(text.find("while no file can be made"), std::string::npos);
  EXPECT_NE(text.find("once the folder is back"), std::string::npos);
}

// A named pipe where the current file should be takes no line and does not hold the writer until a reader comes:
// the line is told on standard error and lost, and once the pipe is gone the next line starts a file.
TEST_F(FileLoggerTest, ANamedPipeInTheFilesPlaceHoldsNoWriter) {
  auto logger = open();
  ASSERT_EQ(::mkfifo(logger->current_path().c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  auto written = std::async(std::launch::async, [&] { line(*logger, Level::Info, "into the pipe"); });
  if (written.wait_for(5s) == std::future_status::timeout) {
    ADD_FAILURE() << "the line waits for a reader of the pipe";
    const int reader = ::open(logger->current_path().c_str(), O_RDONLY);  // lets the waiting line go on
    written.get();
    ::close(reader);
    ::testing::internal::GetCapturedStderr();
    return;
  }
  written.get();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("log: cannot write to " + logger->current_path().string()),
            std::string::npos);
  std::filesystem::remove(logger->current_path());
  line(*logger, Level::Info, "once the pipe is gone");
  EXPECT_NE(velmora::testing::read_file(logger->current_path()).find("once the pipe is gone"), std::string::npos);
}

TEST_F(FileLoggerTest, AsynchronousWritesArriveAfterFlush) {
  log::FileLoggerOptions options{dir_ / "async", "svc", log::default_filter(), true, [this] { return now_; },
                                 16ULL * 1024 * 1024, 90};
  auto logger = *log::FileLogger::open(std::move(options));
  for (int i = 0; i < 200; ++i) line(*logger, Level::Info, "line " + std::to_string(i));
  logger->flush();
  const std::string text = velmora::testing::read_file(logger->current_path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_NE(text.find("line 199"), std::string::npos);
}

class SetupLoggingTest : public StoreTest {};

TEST_F(SetupLoggingTest, RefusesWhileASinkIsInstalledAndCreatesNothing) {
  // The fixture's capture sink counts as an installed logger; set-up must refuse then, before it makes a directory.
  EXPECT_EQ(log::setup_logging(false, "service"), nullptr);
  EXPECT_FALSE(exists(home() / "Library/Logs"));
}

TEST(SetupLogging, FirstCallInstallsTheFileLogger) {
  velmora::testing::TempDir dir("rvk-setup");
  auto facts = std::make_shared<system_facts::FakeSystemFacts>();
  facts->home_env = dir.path().string();
  facts->arg0 = std::string("/opt/x/service.bin");
  system_facts::set_system_facts(facts);
  ::setenv(log::kFilterVariable, "info,bad entry=x", 1);  // invalid: the default filter applies
  auto handle = log::setup_logging(false, "service");
  ::unsetenv(log::kFilterVariable);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(log::setup_logging(false, "service"), nullptr);
  handle.reset();  // the installed logger keeps working
  // The filter's loudest level is debug: a trace record is refused before anything asks the filter.
  EXPECT_TRUE(velmora::log::level_enabled(Level::Debug));
  EXPECT_FALSE(velmora::log::level_enabled(Level::Trace));
  constexpr std::string_view kLogModule = "rvk_common::test";
  VELMORA_LOG_DEBUG(kLogModule, "debug passes the default filter");
  VELMORA_LOG_TRACE(kLogModule, "trace does not");
  const auto file = dir.path() / "Library/Logs/Parlane/service/service_rCURRENT.log";
  const std::string text = velmora::testing::read_file(file);
  EXPECT_NE(text.find("DEBUG"), std::string::npos);
  EXPECT_NE(text.find("debug passes the default filter"), std::string::npos);
  EXPECT_EQ(text.find("trace does not"), std::string::npos);
  velmora::log::set_sink(nullptr);
  system_facts::set_system_facts(nullptr);
}

// A log directory that cannot be made, or whose place holds a file, leaves the process without a logger: nothing is
// installed, no handle comes back, nothing is created, and a later call does not try again.
TEST(SetupLogging, ADirectoryThatCannotBeMadeInstallsNothing) {
  const struct {
    std::string name;
    std::filesystem::path file;  // relative to the home directory
  } cases[] = {
      {"a file where the log folders go", "Library/Logs"},
      {"a file in the place of the service folder", "Library/Logs/Parlane/service"},
  };
  for (const auto& c : cases) {
    velmora::testing::TempDir dir("rvk-setup-blocked");
    auto facts = std::make_shared<system_facts::FakeSystemFacts>();
    facts->home_env = dir.path().string();
    system_facts::set_system_facts(facts);
    service::config::testing::reset_config_store();
    velmora::log::set_sink(nullptr);
    velmora::testing::write_file(dir.path() / c.file, "in the way");
    EXPECT_EQ(log::setup_logging(false, "service"), nullptr) << c.name;
    EXPECT_EQ(velmora::log::current_sink(), nullptr) << c.name;
    EXPECT_EQ(velmora::testing::read_file(dir.path() / c.file), "in the way") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Library/Logs/Parlane/service/service_rCURRENT.log")) << c.name;
    std::filesystem::remove(dir.path() / c.file);
    EXPECT_EQ(log::setup_logging(false, "service"), nullptr) << c.name;
    EXPECT_EQ(velmora::log::current_sink(), nullptr) << c.name;
    system_facts::set_system_facts(nullptr);
  }
}

// One test binary runs many cases in one process: the store's reset lets the next case set logging up again.
TEST(SetupLogging, TheStoreResetAllowsANewSetUp) {
  velmora::testing::TempDir dir("rvk-setup-again");
  auto facts = std::make_shared<system_facts::FakeSystemFacts>();
  facts->home_env = dir.path().string();
  system_facts::set_system_facts(facts);
  {
    velmora::log::ScopedLogCapture capture;
    EXPECT_EQ(log::setup_logging(false, "service"), nullptr);  // refused: the capture is installed
  }
  service::config::testing::reset_config_store();
  EXPECT_NE(log::setup_logging(false, "service"), nullptr);
  velmora::log::set_sink(nullptr);
  system_facts::set_system_facts(nullptr);
}

}  // namespace
}  // namespace service::config::testing
