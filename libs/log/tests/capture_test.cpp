/*
 * Checks that a capture keeps what is logged while it is in scope, and that it gives way properly
 * when scopes nest. Records go in through event and the logging macro and are read back as copies
 * of the list, by count or by search. Both tests depend on the innermost live capture being the
 * installed sink.
 */
#include "velmora/log/capture.hpp"

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

constexpr std::string_view kMpscTarget = "tarnwick::tunnel::mpsc";

TEST(LogCapture, KeepsEveryRecordWithItsFields) {
  ScopedLogCapture capture;
  event(Level::Error, kMpscTarget, "forward error", {{"e", "Elapsed(())"}});
  event(Level::Trace, kMpscTarget, "flushed", {{"remaining", "0"}, {"empty", ""}});
  VELMORA_LOG_WARN("rvk_common::config", "ID is invalid, generating new one");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, kMpscTarget);
  EXPECT_EQ(records[0].field("e"), "Elapsed(())");
  // A record made through event has no source file, unlike the macro's record checked below.
  EXPECT_TRUE(records[0].file.empty());
  EXPECT_EQ(records[1].field("remaining"), "0");
  EXPECT_TRUE(records[1].has_field("empty"));
  EXPECT_FALSE(records[1].has_field("absent"));
  // An absent field reads as an empty string, so only has_field can tell it from a field whose
  // value is empty.
  EXPECT_EQ(records[1].field("absent"), "");
  EXPECT_NE(records[2].file.find("capture_test.cpp"), std::string::npos);
  EXPECT_GT(records[2].line, 0u);

  EXPECT_EQ(capture.count("forward error"), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "forward error"), 0u);
  EXPECT_EQ(capture.count(Level::Warn, "ID is invalid, generating new one"), 1u);
  // Both "forward error" and "flushed" begin with "f", whatever their levels.
  EXPECT_EQ(capture.count_prefix("f"), 2u);
  EXPECT_TRUE(capture.contains("generating"));
  EXPECT_TRUE(capture.contains(Level::Warn, "generating"));
  EXPECT_FALSE(capture.contains(Level::Error, "generating"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogCapture, ScopesNestAndPutThePreviousSinkBack) {
  // A sink left behind by another test would be put back at the end and fail the last check, so
  // stop here instead.
  ASSERT_EQ(current_sink(), nullptr);
  {
    ScopedLogCapture outer;
    event(Level::Info, kMpscTarget, "to outer");
    {
      ScopedLogCapture inner;
      event(Level::Info, kMpscTarget, "to inner");
      EXPECT_EQ(inner.count("to inner"), 1u);
      EXPECT_EQ(inner.count("to outer"), 0u);
    }
    event(Level::Info, kMpscTarget, "to outer again");
    EXPECT_EQ(outer.records().size(), 2u);
    EXPECT_EQ(outer.count("to inner"), 0u);
  }
  EXPECT_EQ(current_sink(), nullptr);
}

}  // namespace
}  // namespace velmora::log
