/*
 * Runs sinks built by plan_logging against temporary streams and directories, then reads back what
 * was written. No test installs its sink for the whole process; log_through asks enabled and then
 * calls write directly. The last tests check the formatting functions and the reload channel.
 * Those channel tests need no second thread, because each receive finds a queued text, a closed
 * channel or no sender left, and so does not block.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>

#include "tarnwick/logging/logging_setup.hpp"
#include "tarnwick/logging/node_log_sink.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::logging {
namespace {

using velmora::log::Record;

// Returns all that was written so far. It flushes and rewinds before reading, so it can be called
// again on the same stream and gives the whole text each time.
std::string contents(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  char chunk[512];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
  return text;
}

// Owns two temporary files that vanish when closed. The sink keeps only the pointers, so this
// object has to be declared before the plan and outlive the last write. It must not be copied, as
// both copies would close the same files.
struct Streams {
  std::FILE* err = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ~Streams() {
    std::fclose(err);
    std::fclose(out);
  }
  // Colour is off, so that the searched lines hold no escape codes.
  ConsoleStreams console() const { return {err, out, false}; }
};

// Both steps matter: a record refused by enabled never reaches write, and write then picks the
// destination by filtering again.
void log_through(velmora::log::Sink& sink, Level level, std::string_view target, std::string_view message) {
  const Record record{level, target, {}, 0, message, {}};
  if (sink.enabled(level, target)) sink.write(record);
}

// With the console at debug, core targets go to standard error even at debug, while other modules
// go there only from warn upwards. Each text is looked for in both streams, so a line sent to both
// would fail too.
TEST(NodeLogSink, ConsoleRoutesByTargetAndLevel) {
  Streams streams;
  velmora::testing::TempDir dir;
  LoggingSettings settings;
  settings.console_log_level = "debug";
  auto plan = plan_logging(settings, std::nullopt, streams.console());
  ASSERT_TRUE(plan);
  auto& sink = *plan->sink;
  log_through(sink, Level::Debug, "CORE", "core-debug");
  log_through(sink, Level::Trace, "CORE", "core-trace");  // above the console level
  log_through(sink, Level::Warn, "tarnwick::peers", "peers-warn");
  log_through(sink, Level::Error, "tarnwick::peers", "peers-error");
  log_through(sink, Level::Info, "tarnwick::peers", "peers-info");
  log_through(sink, Level::Debug, "CORE::start", "core-child-debug");
  log_through(sink, Level::Info, "COREX", "corex-info");  // matches the filter, but is not a core target
  const std::string err = contents(streams.err);
  const std::string out = contents(streams.out);
  for (const char* on_err : {"core-debug", "peers-warn", "peers-error", "core-child-debug"}) {
    EXPECT_NE(err.find(on_err), std::string::npos) << on_err;
    EXPECT_EQ(out.find(on_err), std::string::npos) << on_err;
  }
  for (const char* on_out : {"peers-info", "corex-info"}) {
    EXPECT_NE(out.find(on_out), std::string::npos) << on_out;
    EXPECT_EQ(err.find(on_out), std::string::npos) << on_out;
  }
  EXPECT_EQ(err.find("core-trace"), std::string::npos);
  // No file option was set, so these are the defaults: file logging off, the current directory,
  // 104857600 bytes (100 times 1048576) and 10 files.
  EXPECT_EQ(plan->file_level, Level::Off);
  EXPECT_EQ(plan->file.path, "./tarnwick.log");
  EXPECT_EQ(plan->file.max_bytes, 104857600u);
  EXPECT_EQ(plan->file.keep, 10u);
}

TEST(NodeLogSink, DefaultsShowCoreInfoAndWarningsOnStderrAndConsoleOffShowsNothing) {
  {
    // Each case has its own block and streams, so the output of the first cannot satisfy or spoil
    // the checks of the second.
    Streams streams;
    auto plan = plan_logging({}, std::nullopt, streams.console());
    ASSERT_TRUE(plan);
    log_through(*plan->sink, Level::Info, "CORE", "core-info");
    log_through(*plan->sink, Level::Error, "tarnwick::peers", "peers-error");
    log_through(*plan->sink, Level::Warn, "tarnwick::portal", "portal-warn");
    log_through(*plan->sink, Level::Info, "tarnwick::peers", "peers-info");
    for (const char* shown : {"core-info", "peers-error", "portal-warn"}) {
      EXPECT_NE(contents(streams.err).find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(contents(streams.err).find("peers-info"), std::string::npos);
    EXPECT_EQ(contents(streams.out), "");
    // Building the plan creates no log file, and with the file level off no record does so either.
    EXPECT_FALSE(std::filesystem::exists("tarnwick.log"));
  }
  {
    Streams streams;
    LoggingSettings settings;
    settings.console_log_level = "off";
    // The malformed variable would make the plan fail if either filter parsed it.
    auto plan = plan_logging(settings, std::string_view("a=verbose"), streams.console());
    ASSERT_TRUE(plan) << "with the console off and no file level the variable is never read";
    log_through(*plan->sink, Level::Error, "CORE", "core-error");
    EXPECT_EQ(contents(streams.err), "");
    // Both filters are off, so the maximum over the two is off as well.
    EXPECT_EQ(plan->sink->max_level(), Level::Off);
  }
}

TEST(NodeLogSink, FileTakesEveryPassingRecordOnceAndFollowsReplacement) {
  Streams streams;
  velmora::testing::TempDir dir;
  LoggingSettings settings;
  settings.console_log_level = "off";
  settings.file_log_level = "INFO";
  settings.file_log_dir = dir.path().string();
  settings.file_log_size = 1;
  settings.file_log_count = 0;
  auto plan = plan_logging(settings, std::nullopt, streams.console());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->file.max_bytes, 1048576u);
  // The plan keeps the count as it was given. RollingLogFile::create raises 0 to 1 in its own copy
  // of the settings, so that does not show here.
  EXPECT_EQ(plan->file.keep, 0u);
  auto& sink = *plan->sink;
  log_through(sink, Level::Info, "CORE", "core-info");
  log_through(sink, Level::Info, "tarnwick::peers", "peers-info");
  log_through(sink, Level::Debug, "tarnwick::peers", "peers-debug");
  std::string file = velmora::testing::read_file(dir / "tarnwick.log");
  EXPECT_NE(file.find("core-info"), std::string::npos);
  EXPECT_NE(file.find("peers-info"), std::string::npos);
  EXPECT_EQ(file.find("peers-debug"), std::string::npos);
  // The first and last positions are equal, so the record was written once and not repeated.
  EXPECT_EQ(file.find("core-info"), file.rfind("core-info"));
  EXPECT_EQ(sink.max_level(), Level::Info);

  // A default-made filter passes nothing, so the error logged next must not reach the file. The
  // trace filter put in after it shows that the same sink can be opened again.
  sink.replace_file_filter(DirectiveFilter());
  log_through(sink, Level::Error, "CORE", "after-off");
  auto trace = build_file_filter(Level::Trace, std::nullopt);
  ASSERT_TRUE(trace);
  sink.replace_file_filter(std::move(*trace));
  log_through(sink, Level::Trace, "tarnwick::peers", "after-trace");
  file = velmora::testing::read_file(dir / "tarnwick.log");
  EXPECT_EQ(file.find("after-off"), std::string::npos);
  EXPECT_NE(file.find("after-trace"), std::string::npos);
  // The level is computed from the filter now in place, so it has moved from info to trace with
  // the replacement.
  EXPECT_EQ(sink.max_level(), Level::Trace);
  // The console is off, so text here could come only from the sink's own warning about a failed
  // file write; an empty stream shows that no write failed.
  EXPECT_EQ(contents(streams.err), "");
}

// The console level is parsed before any filter is built, so its error comes first. Once the level
// is the valid digit "2", planning gets as far as the variable and fails on the unknown level
// "loud".
TEST(NodeLogSink, BadLevelTextsAndDirectivesFailBeforeAnythingIsBuilt) {
  Streams streams;
  LoggingSettings settings;
  settings.console_log_level = "verbose";
  auto bad_level = plan_logging(settings, std::nullopt, streams.console());
  ASSERT_FALSE(bad_level);
  EXPECT_EQ(bad_level.error().message(), "invalid console log level \"verbose\"");
  settings.console_log_level = "2";
  auto bad_directive = plan_logging(settings, std::string_view("x=loud"), streams.console());
  ASSERT_FALSE(bad_directive);
  EXPECT_EQ(bad_directive.error().message(), "failed to create env filter");
}

TEST(NodeLogSink, TimestampsAndLines) {
  // This count of microseconds is 06:07:09.518211 UTC. Eight hours ahead gives 14:07:09, and five
  // and a half hours behind gives 00:37:09, still on the same day.
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1740809229518211));
  EXPECT_EQ(format_timestamp(when, 8 * 3600), "2025-03-01T14:07:09.518211+08:00");
  EXPECT_EQ(format_timestamp(when, 0), "2025-03-01T06:07:09.518211Z");
  EXPECT_EQ(format_timestamp(when, -(5 * 3600 + 30 * 60)), "2025-03-01T00:37:09.518211-05:30");
  const velmora::log::Field fields[] = {{"peer", "7"}, {"url", "tcp://1.2.3.4:11010"}};
  // (message, fields, plain line, coloured line): fields follow the message after one blank, or the target's
  // ": " at once when there is no message, as the node's failed start writes its error field.
  const velmora::log::Field error_field[] = {{"error", "e"}};
  // WARN has four letters and is padded to five, hence the two blanks after "T" in the plain
  // lines. In the coloured ones the padding blank stands inside the level's colour codes.
  const struct {
    std::string_view message;
    std::span<const velmora::log::Field> fields;
    const char* plain;
    const char* coloured;
  } lines[] = {
      {"lost", fields, "T  WARN tarnwick::peers: lost peer=7 url=tcp://1.2.3.4:11010\n",
       "\x1b[2mT\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtarnwick::peers:\x1b[0m lost \x1b[3mpeer\x1b[0m=7 "
       "\x1b[3murl\x1b[0m=tcp://1.2.3.4:11010\n"},
      {"", error_field, "T  WARN tarnwick::peers: error=e\n",
       "\x1b[2mT\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtarnwick::peers:\x1b[0m \x1b[3merror\x1b[0m=e\n"},
      {"lost", {}, "T  WARN tarnwick::peers: lost\n", "\x1b[2mT\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtarnwick::peers:\x1b[0m lost\n"},
  };
  for (const auto& line : lines) {
    const Record each{Level::Warn, "tarnwick::peers", {}, 0, line.message, line.fields};
    EXPECT_EQ(format_line(each, "T", false), line.plain);
    EXPECT_EQ(format_line(each, "T", true), line.coloured);
  }
  EXPECT_TRUE(is_core_target("CORE"));
  EXPECT_TRUE(is_core_target("CORE::x"));
  EXPECT_FALSE(is_core_target("COREX"));
}

// The inner block destroys the only sender before anything is received. Texts already queued are
// still delivered, and only the empty queue then ends the channel.
TEST(LogReloadChannel, DeliversInOrderAndClosesWithItsLastSender) {
  auto channel = std::make_shared<LogReloadChannel>();
  {
    LogReloadChannel::Sender sender(channel);
    sender.send("debug");
    sender.send("off");
  }
  EXPECT_EQ(channel->receive(), std::optional<std::string>("debug"));
  EXPECT_EQ(channel->receive(), std::optional<std::string>("off"));
  EXPECT_EQ(channel->receive(), std::nullopt);
}

// Unlike the loss of the last sender, close drops what is queued: "debug" was accepted, yet
// receive returns nothing. The sender is still alive here, so it is the closed state that ends the
// channel.
TEST(LogReloadChannel, RefusesTextsOnceItsReceiverClosedIt) {
  auto channel = std::make_shared<LogReloadChannel>();
  LogReloadChannel::Sender sender(channel);
  EXPECT_TRUE(sender.send("debug"));
  channel->close();
  EXPECT_FALSE(sender.send("trace"));
  EXPECT_EQ(channel->receive(), std::nullopt);
  EXPECT_EQ(to_string(FileLevelChangeError::ChannelClosed), "sending on a closed channel");
  EXPECT_EQ(to_string(FileLevelChangeError::NotInitialized), "Logger reloader is not initialized");
}

}  // namespace
}  // namespace tarnwick::logging
