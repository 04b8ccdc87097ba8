// A peer card's menu per list and per facts (the entries and their order), its face texts, and the single-peer
// favourite and removal actions over a scripted core.

#include <gtest/gtest.h>

#include "velmora/ui/models/peer_card_menu.hpp"

namespace velmora::ui::models {
namespace {

using A = PeerMenuAction;
using Ids = std::vector<std::string>;
using Actions = std::vector<A>;

common::rvks::Peer card_peer(std::string id, std::string platform, std::string alias = {}) {
  common::rvks::Peer p;
  p.id = std::move(id);
  p.platform = std::move(platform);
  p.alias = std::move(alias);
  return p;
}

Actions card_actions(const std::vector<PeerMenuEntry>& menu) {
  Actions out;
  for (const auto& entry : menu) out.push_back(entry.action);
  return out;
}

TEST(PeerCardMenu, HeadFollowsThePlatformAndTheAlias) {
  struct Case {
    std::string platform;
    Actions head;
  };
  const Case cases[] = {
      {"Windows", {A::connect, A::transferFile, A::viewCamera, A::terminal, A::terminalAdmin, A::tcpTunneling,
                   A::forceRelay}},
      {"Android", {A::connect, A::transferFile, A::viewCamera, A::terminal, A::forceRelay}},
      {"", {A::connect, A::transferFile, A::viewCamera, A::terminal, A::tcpTunneling, A::forceRelay}},
      {"windows", {A::connect, A::transferFile, A::viewCamera, A::terminal, A::tcpTunneling, A::forceRelay}},
  };
  for (const Case& c : cases) {
    const auto menu = peerCardMenu(PeerTabIndex::group, card_peer("1", c.platform), {}, {});
    EXPECT_EQ(card_actions(menu), c.head) << c.platform;
  }
  const auto translate = [](const std::string& key) { return "<" + key + ">"; };
  const auto named = peerCardMenu(PeerTabIndex::recent, card_peer("123456789", "Linux", "Box"), {}, translate);
  EXPECT_EQ(named[0].label, "<Connect> 123456789") << "the stored id, not grouped";
  EXPECT_EQ(peerCardMenu(PeerTabIndex::recent, card_peer("123456789", "Linux"), {}, translate)[0].label, "<Connect>");
  EXPECT_EQ(named[3].label, "<Terminal> (beta)");
  PeerMenuFacts relay;
  relay.forceRelay = true;
  EXPECT_TRUE(peerCardMenu(PeerTabIndex::recent, card_peer("1", "Linux"), relay, {})[5].checked);
  EXPECT_FALSE(named[5].checked);
}

TEST(PeerCardMenu, TailPerListAndFacts) {
  const Actions head{A::connect, A::transferFile, A::viewCamera, A::terminal, A::tcpTunneling, A::forceRelay};
  auto with_head = [&](Actions tail) {
    Actions all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  PeerMenuFacts none;
  PeerMenuFacts rich;
  rich.corePassword = rich.favourite = rich.loggedIn = true;
  PeerMenuFacts personal;
  personal.bookWritable = personal.bookPersonal = personal.bookHasTags = true;
  PeerMenuFacts shared_rw;
  shared_rw.bookWritable = true;
  shared_rw.otherWritableBook = true;
  PeerMenuFacts read_only;
  read_only.otherWritableBook = true;
  read_only.loggedIn = read_only.corePassword = true;  // read by other lists only
  common::rvks::Peer hashed = card_peer("1", "Linux");
  hashed.hash = "h";
  struct Case {
    const char* name;
    PeerTabIndex tab;
    common::rvks::Peer peer;
    PeerMenuFacts facts;
    Actions tail;
  };
  const Case cases[] = {
      {"recent bare", PeerTabIndex::recent, card_peer("1", "Linux"), none,
       {A::divider, A::rename, A::addFavourite, A::divider, A::remove}},
      {"recent rich", PeerTabIndex::recent, card_peer("1", "Linux"), rich,
       {A::divider, A::rename, A::forgetPassword, A::removeFavourite, A::addToBook, A::divider, A::remove}},
      {"fav always removes", PeerTabIndex::fav, card_peer("1", "Linux"), none,
       {A::divider, A::rename, A::removeFavourite, A::divider, A::remove}},
      {"lan", PeerTabIndex::lan, card_peer("1", "Linux"), rich,
       {A::wol, A::removeFavourite, A::addToBook, A::divider, A::remove}},
      {"lan bare", PeerTabIndex::lan, card_peer("1", "Linux"), none, {A::wol, A::addFavourite, A::divider, A::remove}},
      {"ab read-only", PeerTabIndex::ab, card_peer("1", "Linux"), read_only, {A::addToBook, A::existIn}},
      {"ab personal, no hash", PeerTabIndex::ab, card_peer("1", "Linux"), personal,
       {A::divider, A::rename, A::editTag, A::editNote, A::existIn, A::divider, A::remove}},
      {"ab personal, hash", PeerTabIndex::ab, hashed, personal,
       {A::divider, A::rename, A::forgetPassword, A::editTag, A::editNote, A::existIn, A::divider, A::remove}},
      {"ab shared rw, no tags", PeerTabIndex::ab, hashed, shared_rw,
       {A::divider, A::rename, A::sharedPassword, A::editNote, A::addToBook, A::existIn, A::divider, A::remove}},
      {"group logged in", PeerTabIndex::group, card_peer("1", "Linux"), rich, {A::addToBook}},
      {"group logged out", PeerTabIndex::group, card_peer("1", "Linux"), none, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_actions(peerCardMenu(c.tab, c.peer, c.facts, {})), with_head(c.tail)) << c.name;
  }
  // A macOS device of the group list: seven entries.
  EXPECT_EQ(peerCardMenu(PeerTabIndex::group, card_peer("1", "Mac OS"), rich, {}).size(), 7u);
  common::rvks::Peer with_password = hashed;
  with_password.password = "p";
  const auto shared_menu = peerCardMenu(PeerTabIndex::ab, with_password, shared_rw, {});
  EXPECT_EQ(shared_menu[8].label, "Change Password");
  EXPECT_EQ(peerCardMenu(PeerTabIndex::ab, hashed, shared_rw, {})[8].label, "Set shared password");
}

TEST(PeerCardFace, TextsTable) {
  common::rvks::Peer p = card_peer("123456789", "Linux");
  struct Line {
    std::string user, host;
    bool hide;
    std::string shown;
  };
  const Line lines[] = {{"alice", "", false, "alice"},  {"", "box", false, "box"}, {"alice", "box", false, "alice@box"},
                        {"alice", "box", true, "box"}, {"alice", "", true, ""},   {"", "", false, ""}};
  for (const Line& l : lines) {
    p.username = l.user;
    p.hostname = l.host;
    EXPECT_EQ(peerCardUserLine(p, l.hide), l.shown) << l.user << "|" << l.host;
  }
  Ids tags;
  for (int i = 0; i < 30; ++i) tags.push_back("t" + std::to_string(i));
  EXPECT_EQ(peerCardDotTags(tags), Ids(tags.begin(), tags.begin() + 25));
  EXPECT_EQ(peerCardDotTags({"a"}), Ids{"a"});
  const std::string tooltip = peerCardTagsTooltip(tags, {});
  EXPECT_EQ(tooltip.rfind("Tags: t0, t1, ", 0), 0u);
  EXPECT_NE(tooltip.find(", t29"), std::string::npos) << "all thirty listed";
  EXPECT_EQ(peerCardTagsTooltip({}, {}), "");

  EXPECT_EQ(peerDeleteQuestion(p, {}), "Delete \"123 456 789\"?");
  p.alias = "Büro";
  EXPECT_EQ(peerDeleteQuestion(p, {}), "Delete \"Büro\"?");

  p.note = "n";
  for (PeerTabIndex tab : {PeerTabIndex::recent, PeerTabIndex::fav, PeerTabIndex::lan}) {
    EXPECT_FALSE(peerCardShowsNote(tab, p));
  }
  EXPECT_TRUE(peerCardShowsNote(PeerTabIndex::ab, p));
  EXPECT_TRUE(peerCardShowsNote(PeerTabIndex::group, p));
  p.note.clear();
  EXPECT_FALSE(peerCardShowsNote(PeerTabIndex::ab, p));

  p.password = "x";
  EXPECT_TRUE(peerCardShowsPasswordMark(PeerTabIndex::ab, false, p));
  EXPECT_FALSE(peerCardShowsPasswordMark(PeerTabIndex::ab, true, p)) << "personal book";
  EXPECT_FALSE(peerCardShowsPasswordMark(PeerTabIndex::recent, false, p));
  p.password.clear();
  EXPECT_FALSE(peerCardShowsPasswordMark(PeerTabIndex::ab, false, p));
}

struct CardScriptedCore {
  Ids favourites;
  Ids calls;
  PeerSelectionCore core() {
    PeerSelectionCore c;
    c.removePeer = [this](const std::string& id) -> runtime::Task<bool> {
      calls.push_back("remove " + id);
      co_return true;
    };
    c.removeDiscovered = [this](const std::string& id) -> runtime::Task<bool> {
      calls.push_back("remove discovered " + id);
      co_return true;
    };
    c.getFavourites = [this]() -> runtime::Task<std::optional<Ids>> {
      calls.push_back("get fav");
      co_return favourites;
    };
    c.storeFavourites = [this](Ids stored) -> runtime::Task<bool> {
      calls.push_back("store fav");
      favourites = std::move(stored);
      co_return true;
    };
    c.loadRecent = [this] { calls.push_back("load recent"); };
    c.loadFavourites = [this] { calls.push_back("load fav"); };
    c.loadLan = [this] { calls.push_back("load lan"); };
    c.deleteFromBook = [this](Ids ids) -> runtime::Task<bool> {
      calls.push_back("book delete " + ids.at(0));
      co_return true;
    };
    return c;
  }
};

template <class T>
T card_done(runtime::Task<T> task) {
  EXPECT_TRUE(task.is_ready());
  return task.result();
}

TEST(PeerCardActions, FavouritesAndRemovalPerList) {
  {
    CardScriptedCore s;
    s.favourites = {"1"};
    auto core = s.core();
    EXPECT_TRUE(card_done(addFavourite(core, "1"))) << "already there: still successful";
    EXPECT_EQ(s.calls, Ids{"get fav"}) << "nothing stored";
    EXPECT_TRUE(card_done(addFavourite(core, "2")));
    EXPECT_EQ(s.favourites, (Ids{"1", "2"}));
  }
  {
    CardScriptedCore s;
    s.favourites = {"1", "2", "1"};
    auto core = s.core();
    int reloads = 0;
    EXPECT_TRUE(card_done(removeFavourite(core, "1", [&] { ++reloads; })));
    EXPECT_EQ(s.favourites, (Ids{"2", "1"}));
    EXPECT_EQ(reloads, 1);
    s.calls.clear();
    EXPECT_TRUE(card_done(removeFavourite(core, "9", [&] { ++reloads; })));
    EXPECT_EQ(s.calls, Ids{"get fav"}) << "absent: nothing stored, no reload";
    EXPECT_EQ(reloads, 1);
  }
  struct Case {
    PeerTabIndex tab;
    bool toast;
    Ids calls;
  };
  const Case cases[] = {
      {PeerTabIndex::recent, true, {"remove 5", "load recent"}},
      {PeerTabIndex::lan, true, {"remove discovered 5", "load lan"}},
      {PeerTabIndex::fav, true, {"get fav", "store fav", "load fav"}},
      {PeerTabIndex::ab, false, {"book delete 5"}},
      {PeerTabIndex::group, true, {}},
  };
  for (const Case& c : cases) {
    CardScriptedCore s;
    s.favourites = {"5"};
    auto core = s.core();
    EXPECT_EQ(card_done(removeCardPeer(core, c.tab, "5")), c.toast) << static_cast<int>(c.tab);
    EXPECT_EQ(s.calls, c.calls) << static_cast<int>(c.tab);
  }
  CardScriptedCore s;
  s.favourites = {"1"};
  auto core = s.core();
  EXPECT_TRUE(card_done(removeCardPeer(core, PeerTabIndex::fav, "5")));
  EXPECT_EQ(s.calls, Ids{"get fav"}) << "not a favourite: nothing stored or reloaded";
}

}  // namespace
}  // namespace velmora::ui::models
