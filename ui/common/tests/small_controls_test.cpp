// Type-ahead search, the refresh button's turns and the provider branding.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmora_ui/common/small_controls.hpp"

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

}  // namespace
}  // namespace velmora::ui::common
