// Type-ahead search, the refresh button's turns and the provider branding.

#include <gtest/gtest.h>

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/small_controls.hpp"

namespace velmora::ui::common {
namespace {

TEST(SmallControls, TypeAheadSearchNextAndRestart) {
  using Clock = TimeoutStringBuffer::Clock;
  const Clock::time_point t0{};
  TimeoutStringBuffer buffer(t0);
  EXPECT_EQ(buffer.input("A", t0 + std::chrono::seconds(2)), ListSearchAction::search);
  EXPECT_EQ(buffer.text(), "a");
  EXPECT_EQ(buffer.input("a", t0 + std::chrono::milliseconds(2500)), ListSearchAction::next);
  EXPECT_EQ(buffer.text(), "a") << "the buffer keeps it";
  EXPECT_EQ(buffer.input("b", t0 + std::chrono::milliseconds(3000)), ListSearchAction::search);
  EXPECT_EQ(buffer.text(), "ab");
  EXPECT_EQ(buffer.input("c", t0 + std::chrono::milliseconds(4600)), ListSearchAction::search);
  EXPECT_EQ(buffer.text(), "c") << "a pause over 1.5 s starts a new search";
}

TEST(SmallControls, RefreshTurnsWhileSpinningAndStopsAtAWholeTurn) {
  RefreshTurns turns;
  turns.tap();
  turns.spinning_changed(true);
  turns.turn_ended();
  turns.turn_ended();
  EXPECT_EQ(turns.turns(), 4);
  turns.spinning_changed(false);
  turns.turn_ended();
  EXPECT_EQ(turns.turns(), 4);
}

TEST(SmallControls, ProviderBranding) {
  EXPECT_EQ(oidcProviderBranding("AZURE").displayName, "Microsoft");
  EXPECT_EQ(oidcProviderBranding("azure").iconKey, "microsoft");
  EXPECT_EQ(oidcProviderBranding("github").displayName, "GitHub");
  EXPECT_EQ(oidcProviderBranding("keycloak").displayName, "Keycloak");
  EXPECT_EQ(oidcProviderBranding("Keycloak").iconKey, "keycloak");
  EXPECT_EQ(provider_logo_asset("okta"), "assets/auth-okta.svg");
  EXPECT_EQ(provider_logo_asset("keycloak"), "assets/auth-default.svg");
}

// Type-to-find over a listing: search takes the first lower-case prefix match; next steps on from the selection and
// wraps round; nothing found clears the selection; a selection outside the listing leaves everything as it is.
TEST(ListSearchTargetTest, SearchTakesTheFirstMatchAndNextStepsRoundTheMatches) {
  const std::vector<std::string> names{"Alpha/", "beta.txt", "Bravo/", "apple.png", "Charlie"};
  struct Case {
    std::optional<std::size_t> selected;
    const char* text;
    ListSearchAction action;
    std::optional<std::size_t> index;
    bool unchanged;
  };
  const Case cases[] = {
      {std::nullopt, "a", ListSearchAction::search, 0, false},
      {3, "a", ListSearchAction::search, 0, false},          // search ignores the selection
      {std::nullopt, "br", ListSearchAction::search, 2, false},  // names are compared in lower case
      {std::nullopt, "ap", ListSearchAction::search, 3, false},
      {std::nullopt, "x", ListSearchAction::search, std::nullopt, false},
      {0, "a", ListSearchAction::next, 3, false},
      {3, "a", ListSearchAction::next, 0, false},  // round again from the top
      {std::nullopt, "b", ListSearchAction::next, 1, false},
      {4, "c", ListSearchAction::next, 4, false},  // the only match is the selection itself
      {1, "z", ListSearchAction::next, std::nullopt, false},
      {9, "a", ListSearchAction::next, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.action == ListSearchAction::next ? " next" : " search") + " from " +
                 (c.selected ? std::to_string(*c.selected) : std::string("none")));
    const ListSearchTarget target = list_search_target(names, c.selected, c.text, c.action);
    EXPECT_EQ(target.index, c.index);
    EXPECT_EQ(target.unchanged, c.unchanged);
  }
}

// Typed letters outside ASCII find the names they begin, against Python's str.lower and startswith: the buffer
// lower-cases what is typed, so the names must be lower-cased the same way ("É" typed finds "École.pdf").
TEST(ListSearchTargetTest, LettersOutsideAsciiFindTheirNamesAsPythonLowerCasesThem) {
  const std::vector<std::string> names{"beta.txt", "\u00C9cole.pdf", "\u00DCber/", "\u00FCbung.txt",
                                       "\u03A3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2", "\u00C4rger.txt",
                                       "\u00E9t\u00E9.doc", "\u0416\u0443\u043A.png"};
  const std::vector<std::string> typed{"\u00C9", "\u00E9", "\u00FC", "\u00DC", "\u03A3", "\u00E4", "\u0436",
                                       "B", "\u00C9t"};
  using Clock = TimeoutStringBuffer::Clock;
  std::string ours;
  for (const std::string& text : typed) {
    // Each text typed afresh (more than 1.5 s after the one before), one character at a time.
    TimeoutStringBuffer buffer(Clock::time_point{});
    Clock::time_point at = Clock::time_point{} + std::chrono::seconds(2);
    const QString characters = QString::fromStdString(text);
    ListSearchAction action = ListSearchAction::search;
    for (qsizetype i = 0; i < characters.size(); ++i) {
      action = buffer.input(characters.mid(i, 1).toStdString(), at);
      at += std::chrono::milliseconds(100);
    }
    const ListSearchTarget target = list_search_target(names, std::nullopt, buffer.text(), action);
    ours += (target.index ? std::to_string(*target.index) : std::string("none")) + "\n";
  }
  const auto python = velmora::testing::run_python(
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "for t in d['typed']:\n"
      "  m=[i for i,n in enumerate(d['names']) if n.lower().startswith(t.lower())]\n"
      "  print(m[0] if m else 'none')\n",
      {}, nlohmann::json{{"names", names}, {"typed", typed}}.dump());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(ours, python.out);
}

}  // namespace
}  // namespace velmora::ui::common
