/*
 * Checks how level texts are read and how directive text becomes a filter, without a sink or
 * output. The variable's text is passed as an argument instead of being set in the environment.
 * Most tests loop over a table and stream the case into the failure message, so a failure names
 * its row.
 */
#include <gtest/gtest.h>

#include "tarnwick/logging/directive_filter.hpp"
#include "tarnwick/logging/level_text.hpp"

namespace tarnwick::logging {
namespace {

// Names match in any case, but the text is not trimmed, so " info" is refused. A digit counts only
// when alone and at most 5, which rules out "6" and "22".
TEST(LevelText, NamesDigitsAndTheEmptyText) {
  const struct {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"warn", Level::Warn},  {"WARN", Level::Warn},   {"wArN", Level::Warn},   {"2", Level::Warn},
      {"", Level::Error},     {"0", Level::Off},       {"off", Level::Off},     {"5", Level::Trace},
      {"TRACE", Level::Trace}, {"verbose", std::nullopt}, {"6", std::nullopt}, {"22", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_level_text(c.text);
    // Compared first and fatally, so that the dereference below happens only when both sides hold
    // a level.
    ASSERT_EQ(parsed.has_value(), c.level.has_value()) << c.text;
    if (c.level) {
      EXPECT_EQ(*parsed, *c.level) << c.text;
    }
  }
  EXPECT_EQ(canonical_level_name(Level::Warn), "warn");
  EXPECT_EQ(canonical_level_name(Level::Off), "off");
}

// The core's info lines, and the warnings and errors of every other module (a portal's refusal, a misspelt
// setting): without them a user who starts the node with no option never hears of either.
TEST(DirectiveFilter, DefaultConsoleFilterPassesCoreInfoAndEveryModulesWarnings) {
  const struct {
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {Level::Info, "CORE", true},          {Level::Error, "CORE::start", true},
      {Level::Debug, "CORE", false},        {Level::Error, "tarnwick::peers", true},
      {Level::Warn, "tarnwick::portal", true}, {Level::Info, "tarnwick::peers", false},
      {Level::Debug, "tarnwick::rpc", false},
  };
  // An unset variable, an empty one and one of nothing but commas all count as no directive given,
  // so each must yield the same default filter.
  for (const char* variable : {static_cast<const char*>(nullptr), "", ",,"}) {
    // The null pointer is turned into nullopt here because a string_view must not be built from
    // null.
    auto filter = build_level_filter(std::nullopt, variable == nullptr ? std::nullopt
                                                                       : std::optional<std::string_view>(variable));
    ASSERT_TRUE(filter);
    for (const auto& c : cases) {
      EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
          << c.target << " at " << canonical_level_name(c.level) << ", variable " << (variable ? variable : "unset");
    }
    // The loudest level is info although only the core target reaches it; the other targets stop
    // at warn.
    EXPECT_EQ(filter->max_level(), Level::Info);
  }
}

TEST(DirectiveFilter, VariableReplacesTheDefaultAndTheLongestTargetDecides) {
  // The given error level is just the default, and the bare "warn" takes its place for every
  // target. A blank after a comma is accepted.
  auto filter = build_level_filter(Level::Error, std::string_view("warn, tarnwick::peers=trace,tarnwick::peers::noise=off"));
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Warn, "tarnwick::rpc"));
  EXPECT_FALSE(filter->enabled(Level::Info, "tarnwick::rpc"));
  EXPECT_TRUE(filter->enabled(Level::Trace, "tarnwick::peers::peer_map"));
  // This target matches both the "tarnwick::peers" entry at trace and its own at off. The longer
  // one decides, so even an error is refused.
  EXPECT_FALSE(filter->enabled(Level::Error, "tarnwick::peers::noise"));
  EXPECT_EQ(filter->max_level(), Level::Trace);
}

// In "a=0,c,a" the last entry is a bare target, which means trace and overrides the earlier off. A
// child target follows the same rule: "x::y::w" gets warn from the second "x::y" entry, not trace
// from the first.
TEST(DirectiveFilter, TheLaterOfTwoDirectivesForOneTargetWinsWhateverStandsBetween) {
  const struct {
    const char* variable;
    const char* target;
    Level loudest;  // the loudest level the target passes; Off: none
  } cases[] = {
      {"a=0,c,a", "a", Level::Trace},
      {"a,c,a=off", "a", Level::Off},
      {"a=warn,b=info,c=debug,a=error", "a", Level::Error},
      {"a=warn,b=info,c=debug,a=error", "b", Level::Info},
      {"x::y=trace,x::z=info,x::y=warn", "x::y::w", Level::Warn},
      {"x::y=trace,x::z=info,x::y=warn", "x::z", Level::Info},
  };
  for (const auto& c : cases) {
    auto filter = build_level_filter(Level::Error, std::string_view(c.variable));
    ASSERT_TRUE(filter) << c.variable;
    for (int l = 1; l <= 5; ++l) {
      const auto level = static_cast<Level>(l);
      // Levels grow from error at 1 to trace at 5, so a target passes each level up to its
      // loudest. Off is 0, and then no level in the loop passes.
      EXPECT_EQ(filter->enabled(level, c.target), level <= c.loudest) << c.variable << " " << c.target << " " << l;
    }
  }
}

TEST(DirectiveFilter, TargetAloneIsEveryLevelAndSelectorsMatchNothing) {
  auto filter = build_level_filter(Level::Error, std::string_view("tarnwick::rpc,CORE[start{net=a}]=debug"));
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Trace, "tarnwick::rpc::client"));
  // The entry for CORE carries a span selector, so it gives a plain record of that target nothing,
  // even at the debug level it names.
  EXPECT_FALSE(filter->enabled(Level::Debug, "CORE"));
  // The selector entry still counts as given: the default (error for all) is not added.
  EXPECT_FALSE(filter->enabled(Level::Error, "tarnwick::peers"));
}

// One malformed form each: an unknown level, no level after "=", a blank inside the target, an
// unclosed bracket, a bracket too many and no target before "=".
TEST(DirectiveFilter, InvalidEntriesFailWithTheEnvFilterError) {
  for (const char* bad : {"a=verbose", "x=", "a b=info", "t[span=info", "t[s]]=info", "=info"}) {
    auto filter = build_level_filter(Level::Info, std::string_view(bad));
    ASSERT_FALSE(filter) << bad;
    EXPECT_EQ(filter.error().message(), "failed to create env filter") << bad;
    // The outer message is the same for every bad entry; the detail about the directive is in the
    // second link of the chain.
    ASSERT_EQ(filter.error().chain().size(), 2u) << bad;
    EXPECT_NE(filter.error().chain()[1].find("invalid filter directive"), std::string::npos) << bad;
  }
}

// The malformed variable shows whether it is read at all: with the file level off the build
// succeeds, so the text was not parsed, while at debug the same text makes it fail.
TEST(DirectiveFilter, FileFilterOffIgnoresTheVariable) {
  auto off = build_file_filter(Level::Off, std::string_view("a=verbose"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled(Level::Error, "CORE"));
  EXPECT_EQ(off->max_level(), Level::Off);
  auto debug = build_file_filter(Level::Debug, std::string_view("a=verbose"));
  ASSERT_FALSE(debug);
  EXPECT_EQ(debug.error().message(), "failed to create env filter");
  // With no variable, the file level applies to every target, not just to the core ones as info
  // does on the default console.
  auto plain = build_file_filter(Level::Debug, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->enabled(Level::Debug, "tarnwick::tunnel"));
  EXPECT_FALSE(plain->enabled(Level::Trace, "tarnwick::tunnel"));
}

}  // namespace
}  // namespace tarnwick::logging
