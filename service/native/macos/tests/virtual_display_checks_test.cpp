// The virtual-display checks the client and keeper rely on, on the stand-in's displays: online, another active
// display beside one, a list that cannot be read, the 32-display limit, and the console session.
#include "service/macos/exports.hpp"
#include "stand_in_machine.hpp"

namespace service::macos {
namespace {

using service::testing::display_entry;
using service::testing::mode_entry;

class VirtualDisplayChecks : public service::testing::StandInMachine {
 protected:
  void add(int id, bool online, bool active, int width = 1440) {
    auto entry = display_entry(id, nlohmann::json::array({mode_entry(1, width, 900, width, 900)}), 1, id * 2000.0);
    entry["online"] = online;
    entry["active"] = active;
    add_display(entry);
  }
};

TEST_F(VirtualDisplayChecks, OnlineAndAnotherActiveDisplay) {
  add(1, true, true);
  add(2, true, false);   // mirrored or asleep: online, not active
  add(3, false, false);  // unplugged
  add(4, true, true, 0);  // no pixels
  struct Case {
    std::uint32_t display;
    bool online, other_active;
  };
  const Case cases[] = {
      {1, true, false},  // 2 is not active, 4 has no size
      {2, true, true},   // 1 is
      {3, false, true},
      {9, false, true},  // an unknown display: 1 counts as another
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VelmoraVirtualDisplayOnline(c.display), c.online) << c.display;
    EXPECT_EQ(VelmoraVirtualDisplayHasOtherActive(c.display), c.other_active) << c.display;
  }
  // The list cannot be read: neither check says yes.
  change([](nlohmann::json& s) { s["faults"] = {"online_list_fails"}; });
  EXPECT_FALSE(VelmoraVirtualDisplayOnline(1));
  EXPECT_FALSE(VelmoraVirtualDisplayHasOtherActive(2));
}

TEST_F(VirtualDisplayChecks, ThirtyTwoOnlineDisplaysAnswerFalse) {
  for (int id = 1; id <= 31; ++id) add(id, true, true);
  EXPECT_TRUE(VelmoraVirtualDisplayHasOtherActive(1));
  add(32, true, true);
  EXPECT_FALSE(VelmoraVirtualDisplayHasOtherActive(1));  // a full list may leave displays out
  EXPECT_TRUE(VelmoraVirtualDisplayOnline(32));
}

TEST_F(VirtualDisplayChecks, TheConsoleSessionMustBeThisUsersAndNotRoot) {
  const std::int64_t me = ::geteuid();
  struct Case {
    std::int64_t user;
    bool on_console;
    bool active;
  };
  const Case cases[] = {{me, true, me != 0}, {me, false, false}, {me + 1, true, false}};
  for (const auto& c : cases) {
    change([&](nlohmann::json& s) { s["session"] = {{"user_id", c.user}, {"on_console", c.on_console}}; });
    EXPECT_EQ(VelmoraVirtualDisplaySessionActive(), c.active) << c.user << " " << c.on_console;
  }
}

}  // namespace
}  // namespace service::macos
