// The peer tabs' model: stored visibility, order and current tab read back (bad texts leave usable defaults),
// what the build allows, hiding, showing and dragging tabs, the deferred cached list and the multi-selection with
// Shift ranges.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

using common::rvks::Peer;

Peer peer(const std::string& id) {
  Peer p;
  p.id = id;
  return p;
}

std::vector<Peer> peers(int count) {
  std::vector<Peer> out;
  for (int i = 0; i < count; ++i) out.push_back(peer("p" + std::to_string(i)));
  return out;
}

std::vector<std::string> ids_of(const std::vector<Peer>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

struct Fixture {
  std::unique_ptr<PeerTabModel> make(PeerTabModel::Deps deps = {}) {
    deps.scheduler = &scheduler;
    deps.localUiOption = [this](const std::string& key) { return stored.count(key) ? stored[key] : std::string(); };
    deps.setLocalUiOption = [this](const std::string& key, const std::string& value) {
      stored[key] = value;
      writes.emplace_back(key, value);
    };
    deps.debug = [this](const std::string& line) { debug.push_back(line); };
    deps.translate = [](const std::string& key) { return "tr:" + key; };
    auto model = std::make_unique<PeerTabModel>(std::move(deps));
    notes = 0;
    subscription = model->listen([this] { ++notes; });
    return model;
  }
  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> stored;
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> debug;
  int notes = 0;
  runtime::Subscription subscription;
};

TEST(PeerTabOptions, StoredTextsTable) {
  struct Case {
    const char* text;
    PeerTabFlags visible;
    bool logged;
  };
  const Case visible_cases[] = {
      {"", {true, true, true, true, true}, false},
      {"[true,false,true,false,true]", {true, false, true, false, true}, false},
      {"[false,1,false,false,false]", {false, true, false, false, false}, false},  // a non-boolean keeps its default
      {"[false,false]", {true, true, true, true, true}, false},
      {"{\"a\":1}", {true, true, true, true, true}, true},
      {"[false,", {true, true, true, true, true}, true},
  };
  for (const Case& c : visible_cases) {
    PeerTabFlags visible{true, true, true, true, true};
    const auto why = read_stored_tab_visible(c.text, visible);
    EXPECT_EQ(visible, c.visible) << c.text;
    EXPECT_EQ(why.has_value(), c.logged) << c.text;
  }

  struct OrderCase {
    const char* text;
    PeerTabOrder order;
    bool logged;
  };
  const PeerTabOrder kDefault{0, 1, 2, 3, 4};
  const OrderCase order_cases[] = {
      {"[1,0,2,3,4]", {1, 0, 2, 3, 4}, false},
      {"[4,3,2,1,0]", {4, 3, 2, 1, 0}, false},
      {"[1,0,2,3]", kDefault, false},          // four entries
      {"[1,1,2,3,4]", kDefault, false},        // a repeated index
      {"[1,0,2,3,5]", kDefault, false},        // not a permutation
      {"[1,0,2,3,4.0]", kDefault, false},      // not every element an integer
      {"[\"a\",\"b\",\"c\",\"d\",\"e\"]", kDefault, false},
      {"[1,0,2,3,\"4\"]", kDefault, true},     // cannot be sorted together
      {"[true,false,true,true,true]", kDefault, true},
      {"7", kDefault, true},
      {"nonsense", kDefault, true},
      {"", kDefault, false},
  };
  for (const OrderCase& c : order_cases) {
    PeerTabOrder order = kDefault;
    const auto why = read_stored_tab_order(c.text, order);
    EXPECT_EQ(order, c.order) << c.text;
    EXPECT_EQ(why.has_value(), c.logged) << c.text;
  }

  const std::pair<const char*, int> index_cases[] = {{"", 0},  {"3", 3}, {"4", 4},  {"5", 0}, {"7", 0},
                                                     {"-1", 0}, {"x", 0}, {"2x", 0}, {"+2", 2}};
  for (const auto& [text, index] : index_cases) EXPECT_EQ(read_stored_tab_index(text), index) << text;
}

TEST(PeerTabModelTest, StartsFromTheStoredOptionsAndWhatTheBuildAllows) {
  Fixture f;
  f.stored["peer-tab-index"] = "7";
  auto model = f.make();
  EXPECT_EQ(model->currentTab(), 0) << "an index outside 0..4 gives the recent tab";
  EXPECT_EQ(model->visibleEnabledOrderedIndexs(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.notes, 0);

  // A hidden current tab gives way to the first visible enabled one of the stored order; the discovery panel's
  // switch removes that tab whatever the stored visibility says.
  Fixture g;
  g.stored["peer-tab-index"] = "1";
  g.stored["peer-tab-visible"] = "[true,false,true,true,true]";
  g.stored["peer-tab-order"] = "[3,1,2,0,4]";
  PeerTabModel::Deps deps;
  deps.disableDiscoveryPanel = true;
  auto hidden = g.make(deps);
  EXPECT_EQ(hidden->visibleEnabledOrderedIndexs(), (std::vector<int>{3, 0, 4}));
  EXPECT_EQ(hidden->currentTab(), 3);
  EXPECT_TRUE(g.debug.empty());

  struct Allowed {
    const char* what;
    bool ab, account, group;
    PeerTabFlags enabled;
  };
  const Allowed allowed[] = {
      {"all", false, false, false, {true, true, true, true, true}},
      {"no address book", true, false, false, {true, true, true, false, true}},
      {"no group panel", false, false, true, {true, true, true, true, false}},
      {"no account", false, true, false, {true, true, true, false, false}},
  };
  for (const Allowed& a : allowed) {
    Fixture h;
    PeerTabModel::Deps d;
    d.disableAb = a.ab;
    d.disableAccount = a.account;
    d.disableGroupPanel = a.group;
    EXPECT_EQ(h.make(d)->tabEnabled(), a.enabled) << a.what;
  }

  Fixture bad;
  bad.stored["peer-tab-visible"] = "{";
  bad.stored["peer-tab-order"] = "[1,\"x\",2,3,4]";
  auto defaults = bad.make();
  EXPECT_EQ(defaults->visibleEnabledOrderedIndexs(), (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_EQ(bad.debug.size(), 2u);
  EXPECT_EQ(bad.debug[0].rfind("failed to get peer tab visible list:", 0), 0u) << bad.debug[0];
  EXPECT_EQ(bad.debug[1].rfind("failed to get peer tab order list: ", 0), 0u) << bad.debug[1];
}

TEST(PeerTabModelTest, HidingShowingAndDraggingTabs) {
  Fixture f;
  auto model = f.make();
  model->setCurrentTab(2);
  EXPECT_EQ(f.notes, 1);
  model->setCurrentTab(2);
  EXPECT_EQ(f.notes, 1) << "the same tab again tells nobody";
  EXPECT_TRUE(f.writes.empty()) << "the current tab is stored by the switch bar, not the model";

  model->setTabVisible(2, false);
  EXPECT_EQ(model->currentTab(), 0) << "hiding the current tab moves to the first shown";
  ASSERT_EQ(f.writes.size(), 1u);
  EXPECT_EQ(f.writes[0], (std::pair<std::string, std::string>{"peer-tab-visible", "[true,true,false,true,true]"}));
  model->setTabVisible(2, false);
  EXPECT_EQ(f.writes.size(), 1u) << "no change, no store";
  model->setTabVisible(9, false);

  for (int tab : {0, 1, 3, 4}) model->setTabVisible(tab, false);
  EXPECT_TRUE(model->visibleEnabledOrderedIndexs().empty());
  const int kept = model->currentTab();
  model->setTabVisible(4, true);
  EXPECT_EQ(model->currentTab(), 4) << "the only shown tab becomes current (was " << kept << ")";
  for (int tab : {0, 1, 2, 3}) model->setTabVisible(tab, true);

  // Drag and drop by positions among the shown tabs.
  struct Drag {
    int from, to;
    PeerTabOrder order;
  };
  const Drag drags[] = {
      {0, 3, {1, 2, 0, 3, 4}},  // the first to drop position 3: after the tab at 2
      {3, 1, {1, 3, 2, 0, 4}},  // leftwards: before the target
      {0, 0, {1, 3, 2, 0, 4}},  // onto itself
      {0, 9, {1, 3, 2, 0, 4}},  // outside: nothing
      {-1, 2, {1, 3, 2, 0, 4}},
  };
  for (const Drag& d : drags) {
    model->reorder(d.from, d.to);
    EXPECT_EQ(model->tabOrder(), d.order) << d.from << " -> " << d.to;
  }
  EXPECT_EQ(f.stored["peer-tab-order"], "[1,3,2,0,4]");

  // A hidden tab keeps its place among the others.
  model->setTabVisible(3, false);
  model->reorder(0, 3);  // shown: 1, 2, 0, 4 -> the 1 after the 0
  EXPECT_EQ(model->tabOrder(), (PeerTabOrder{3, 2, 0, 1, 4}));
  EXPECT_EQ(model->tabTooltip(3), "tr:Address book");
  EXPECT_EQ(model->tabTooltip(7), "7");
}

TEST(PeerTabModelTest, TheCachedListChangesAfterTheFrameAndTellsOnlyEmptyOrNot) {
  Fixture f;
  auto model = f.make();
  model->setCurrentTabCachedPeers(peers(3));
  EXPECT_TRUE(model->currentTabCachedPeers().empty()) << "not while the view builds";
  f.scheduler.run_pending();
  EXPECT_EQ(model->currentTabCachedPeers().size(), 3u);
  EXPECT_EQ(f.notes, 1);
  model->setCurrentTabCachedPeers(peers(5));
  f.scheduler.run_pending();
  EXPECT_EQ(model->currentTabCachedPeers().size(), 5u);
  EXPECT_EQ(f.notes, 1) << "non-empty to non-empty tells nobody";
  model->setCurrentTabCachedPeers({});
  f.scheduler.run_pending();
  EXPECT_EQ(f.notes, 2);
  model->setCurrentTabCachedPeers(peers(1));
  model.reset();
  f.scheduler.run_pending();  // the deferred change of a gone model does nothing
}

TEST(PeerTabModelTest, MultiSelectionWithShiftRanges) {
  Fixture f;
  auto model = f.make();
  const auto list = peers(8);
  model->setCurrentTabCachedPeers(list);
  f.scheduler.run_pending();

  model->select(list[1]);
  EXPECT_TRUE(model->selectedPeers().empty()) << "outside the mode a click selects nothing";

  model->setMultiSelectionMode(true);
  model->setShiftDown(true);
  model->select(list[4]);
  EXPECT_EQ(ids_of(model->selectedPeers()), (std::vector<std::string>{"p4"})) << "no anchor yet: the peer alone";
  model->setShiftDown(false);
  model->select(list[4]);
  EXPECT_TRUE(model->selectedPeers().empty()) << "a second click deselects";

  model->select(list[2]);
  model->setShiftDown(true);
  model->select(list[5]);
  EXPECT_EQ(ids_of(model->selectedPeers()), (std::vector<std::string>{"p2", "p3", "p4", "p5"}));
  model->select(list[5]);
  EXPECT_EQ(ids_of(model->selectedPeers()), (std::vector<std::string>{"p2", "p3", "p4"}))
      << "the anchor moved to 5: only 5 goes";
  model->select(list[3]);  // selected: the range 3..5 deselects what is selected in it
  EXPECT_EQ(ids_of(model->selectedPeers()), (std::vector<std::string>{"p2"}));
  EXPECT_TRUE(model->isPeerSelected("p2"));
  EXPECT_FALSE(model->isPeerSelected("p3"));

  const int before = f.notes;
  model->setShiftDown(false);
  EXPECT_EQ(f.notes, before + 1) << "Shift is told in the mode";
  model->selectAll();
  EXPECT_EQ(ids_of(model->selectedPeers()), ids_of(list));

  model->setMultiSelectionMode(false);
  EXPECT_TRUE(model->selectedPeers().empty());
  EXPECT_EQ(model->lastSelectedId(), "");
  const int after = f.notes;
  model->setShiftDown(true);
  EXPECT_EQ(f.notes, after) << "outside the mode Shift is kept but not told";
  EXPECT_TRUE(model->shiftDown());
}

}  // namespace
}  // namespace velmora::ui::models
