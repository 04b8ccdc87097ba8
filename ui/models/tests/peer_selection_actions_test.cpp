// The multi-selection's bulk actions over a scripted core: deletions per tab (one call per peer in order, then the
// list asked for again), the favourites losing one occurrence per deleted id and gaining no duplicates, and a
// failing call ending the action there.

#include <gtest/gtest.h>

#include "velmora/ui/models/peer_selection_actions.hpp"

namespace velmora::ui::models {
namespace {

using Ids = std::vector<std::string>;

struct ScriptedSelectionCore {
  Ids favourites;
  Ids calls;
  std::string failing;  // the call that fails
  PeerSelectionCore core() {
    PeerSelectionCore c;
    auto step = [this](std::string call) -> runtime::Task<bool> {
      calls.push_back(call);
      co_return call != failing;
    };
    c.removePeer = [step](const std::string& id) { return step("remove " + id); };
    c.removeDiscovered = [step](const std::string& id) { return step("remove discovered " + id); };
    c.getFavourites = [this]() -> runtime::Task<std::optional<Ids>> {
      calls.push_back("get fav");
      if (failing == "get fav") co_return std::nullopt;
      co_return favourites;
    };
    c.storeFavourites = [this](Ids stored) -> runtime::Task<bool> {
      calls.push_back("store fav");
      if (failing == "store fav") co_return false;
      favourites = std::move(stored);
      co_return true;
    };
    c.loadRecent = [this] { calls.push_back("load recent"); };
    c.loadFavourites = [this] { calls.push_back("load fav"); };
    c.loadLan = [this] { calls.push_back("load lan"); };
    c.deleteFromBook = [this](Ids ids) -> runtime::Task<bool> {
      calls.push_back("book delete " + std::to_string(ids.size()));
      co_return true;
    };
    return c;
  }
};

template <class T>
T done(runtime::Task<T> task) {
  EXPECT_TRUE(task.is_ready());
  return task.result();
}

TEST(PeerSelectionActions, FavouriteListsTable) {
  EXPECT_EQ(favouritesWithout({"a", "b", "a", "c"}, {"a", "c"}), (Ids{"b", "a"})) << "one occurrence per id";
  EXPECT_EQ(favouritesWithout({"a"}, {"x"}), (Ids{"a"}));
  EXPECT_EQ(favouritesWith({"a", "b"}, {"b", "c", "c", "d"}), (Ids{"a", "b", "c", "d"})) << "no duplicates";
}

TEST(PeerSelectionActions, DeletionsPerTabAndFailuresEndThem) {
  struct Case {
    PeerTabIndex tab;
    std::string failing;
    bool ok;
    Ids calls;
  };
  const Case cases[] = {
      {PeerTabIndex::recent, "", true, {"remove 1", "remove 2", "load recent"}},
      {PeerTabIndex::recent, "remove 1", false, {"remove 1"}},
      {PeerTabIndex::lan, "", true, {"remove discovered 1", "remove discovered 2", "load lan"}},
      {PeerTabIndex::fav, "", true, {"get fav", "store fav", "load fav"}},
      {PeerTabIndex::fav, "get fav", false, {"get fav"}},
      {PeerTabIndex::fav, "store fav", false, {"get fav", "store fav"}},
      {PeerTabIndex::ab, "", true, {"book delete 2"}},
      {PeerTabIndex::group, "", false, {}},
  };
  for (const Case& c : cases) {
    ScriptedSelectionCore scripted;
    scripted.favourites = {"1", "9", "2", "1"};
    scripted.failing = c.failing;
    PeerSelectionCore core = scripted.core();
    EXPECT_EQ(done(deleteSelection(core, c.tab, {"1", "2"})), c.ok) << static_cast<int>(c.tab) << c.failing;
    EXPECT_EQ(scripted.calls, c.calls) << static_cast<int>(c.tab) << c.failing;
    if (c.tab == PeerTabIndex::fav && c.ok) {
      EXPECT_EQ(scripted.favourites, (Ids{"9", "1"}));
    }
  }

  ScriptedSelectionCore scripted;
  scripted.favourites = {"1"};
  PeerSelectionCore core = scripted.core();
  EXPECT_TRUE(done(addSelectionToFavourites(core, {"1", "2"})));
  EXPECT_EQ(scripted.favourites, (Ids{"1", "2"}));
}

}  // namespace
}  // namespace velmora::ui::models
