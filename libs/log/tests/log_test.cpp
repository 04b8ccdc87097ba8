// Levels, the installed sink and the fallback, the cheap disabled path, and swapping sinks while threads log.
#include "velmora/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velmora/log/capture.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::log {
namespace {

constexpr std::string_view kTarget = "velmora::log::test";

// Counts how often it is formatted, to show that a record nobody wants is never formatted.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace velmora::log

template <>
struct fmt::formatter<velmora::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const velmora::log::Costly& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace velmora::log {
namespace {

TEST(LogLevel, NamesAndParsing) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  };
  const Case cases[] = {{"off", Level::Off},       {"ERROR", Level::Error}, {"Warn", Level::Warn},
                        {"info", Level::Info},     {"dEbUg", Level::Debug}, {"trace", Level::Trace},
                        {"warning", std::nullopt}, {"", std::nullopt},      {"info ", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << c.text;
  for (const Level level : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(parse_level(level_name(level)), level);
  }
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

// A sink that wants one target up to one level and counts what it is asked and given.
class CountingSink final : public Sink {
 public:
  CountingSink(Level max, std::string target) : max_(max), target_(std::move(target)) {}
  bool enabled(Level level, std::string_view target) const override {
    ++asked;
    return level <= max_ && target.starts_with(target_);
  }
  void write(const Record& record) override {
    ++written;
    last_message = std::string(record.message);
    last_line = record.line;
  }
  Level max_level() const override { return max_; }

  mutable std::atomic<int> asked{0};
  std::atomic<int> written{0};
  std::string last_message;
  std::uint32_t last_line = 0;

 private:
  Level max_;
  std::string target_;
};

TEST(Log, RecordsGoToTheSinkThatWantsThemAndAreFormattedOnlyThen) {
  auto sink = std::make_shared<CountingSink>(Level::Info, "velmora::log");
  auto previous = set_sink(sink);
  int formatted = 0;
  VELMORA_LOG_INFO(kTarget, "a {} value {}", Costly{&formatted}, 5);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink->last_message, "a costly value 5");
  EXPECT_EQ(sink->last_line, static_cast<std::uint32_t>(__LINE__ - 3));

  // Louder than the sink's max_level: refused by the one load, the sink is not even asked.
  const int asked = sink->asked;
  VELMORA_LOG_DEBUG(kTarget, "{}", Costly{&formatted});
  EXPECT_FALSE(level_enabled(Level::Debug));
  EXPECT_EQ(sink->asked, asked);
  // Within the level but another target: asked, refused before formatting.
  VELMORA_LOG_WARN("other::module", "{}", Costly{&formatted});
  EXPECT_EQ(sink->asked, asked + 1);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink->written, 1);
  EXPECT_TRUE(enabled(Level::Error, kTarget));
  EXPECT_FALSE(enabled(Level::Error, "other"));

  const std::vector<Field> fields = {{"e", "x"}};
  event(Level::Warn, kTarget, "structured", fields);
  event(Level::Trace, kTarget, "too loud", {{"e", "y"}});
  EXPECT_EQ(sink->written, 2);
  EXPECT_EQ(sink->last_message, "structured");
  EXPECT_EQ(set_sink(previous), sink);
}

// Standard error, read back through a file that stands in for it for the length of the test.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : file_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorCapture() { restore(); }
  std::string text() {
    restore();
    return testing::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testing::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(Log, WithoutASinkTheFallbackDecides) {
  ASSERT_EQ(current_sink(), nullptr);
  {
    StandardErrorCapture captured;
    VELMORA_LOG_WARN(kTarget, "disk {} full", "/var");
    event(Level::Info, kTarget, "forward error", {{"e", "Elapsed(())"}, {"peer", "7"}});
    VELMORA_LOG_DEBUG(kTarget, "not at the default level");
    EXPECT_EQ(captured.text(),
              "WARN velmora::log::test: disk /var full\n"
              "INFO velmora::log::test: forward error e=Elapsed(()) peer=7\n");
  }
  {
    set_fallback(Fallback::StandardError, Level::Trace);
    StandardErrorCapture captured;
    EXPECT_TRUE(level_enabled(Level::Trace));
    VELMORA_LOG_TRACE(kTarget, "now even trace");
    EXPECT_EQ(captured.text(), "TRACE velmora::log::test: now even trace\n");
  }
  {
    set_fallback(Fallback::Discard);
    StandardErrorCapture captured;
    EXPECT_FALSE(level_enabled(Level::Error));
    VELMORA_LOG_ERROR(kTarget, "dropped");
    EXPECT_EQ(captured.text(), "");
  }
  {
    // An installed sink takes over from the fallback, whatever it is, and hands back to it when removed.
    ScopedLogCapture capture;
    EXPECT_TRUE(level_enabled(Level::Trace));
    VELMORA_LOG_TRACE(kTarget, "captured");
    EXPECT_EQ(capture.count(Level::Trace, "captured"), 1u);
  }
  EXPECT_FALSE(level_enabled(Level::Error));
  set_fallback(Fallback::StandardError, Level::Info);
  EXPECT_TRUE(level_enabled(Level::Info));
  EXPECT_FALSE(level_enabled(Level::Debug));
}

// Threads log without pause while another thread keeps installing fresh sinks and dropping the old ones: every
// record lands in exactly one sink, none in a sink after it was destroyed.
TEST(Log, SwappingSinksWhileThreadsLog) {
  struct Tally final : public Sink {
    explicit Tally(std::atomic<long>& total) : total_(total) {}
    ~Tally() override {
      destroyed = true;
      total_ += mine;
    }
    bool enabled(Level, std::string_view) const override { return !destroyed; }
    void write(const Record& record) override {
      EXPECT_FALSE(destroyed) << "written after it was destroyed";
      if (record.message == "tick") ++mine;
    }
    std::atomic<long>& total_;
    std::atomic<long> mine{0};
    std::atomic<bool> destroyed{false};
  };
  std::atomic<long> total{0};
  auto previous = set_sink(std::make_shared<Tally>(total));
  constexpr int kThreads = 4;
  constexpr int kRecords = 20000;
  std::atomic<bool> logging_done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < kRecords; ++i) {
        if (i % 2 == 0) {
          VELMORA_LOG_INFO(kTarget, "tick");
        } else {
          event(Level::Debug, kTarget, "tick", {{"i", "x"}});
        }
      }
    });
  }
  std::thread swapper([&] {
    int swaps = 0;
    while (!logging_done || swaps < 10) {
      set_sink(std::make_shared<Tally>(total));
      ++swaps;
    }
  });
  for (auto& t : loggers) t.join();
  logging_done = true;
  swapper.join();
  set_sink(previous);  // the last Tally goes here
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRecords);
}

}  // namespace
}  // namespace velmora::log
