// Type-ahead search, the refresh button's turns and the provider branding.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::ui::common
