// The remote-ID field's suggestions: the merge of the sources (first source's record, online from any, recent ids
// without a record), the id choice of an online query, the online answer (online wins over offline), the filter's
// search text against Python's str.lower, and the loader on the manual clock: the first load, the 300 ms debounce,
// the 5 s rule for an unchanged set, a failed query, rebuilds, and nothing acting after clear().

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/all_peers_loader.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace all_peers_loader_test {

using common::rvks::Peer;
using runtime::Value;
using namespace std::chrono_literals;

Peer peer(std::string id, std::string alias = {}, bool online = false) {
  Peer p;
  p.id = std::move(id);
  p.alias = std::move(alias);
  p.online = online;
  return p;
}

std::vector<std::string> ids_of(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const Peer& p : peers) out.push_back(p.id);
  return out;
}

TEST(AutocompleteMerge, FirstSourceDecidesOnlineFromAnyRecentIdsWithoutRecord) {
  const std::vector<Peer> ab{peer("1", "book alias"), peer(""), peer("2", "two")};
  const std::vector<Peer> group{peer("2", "group alias", true), peer("3", "three")};
  const std::vector<Peer> lan{peer("4", "lan"), peer("1", "lan alias", true)};
  const std::vector<Peer> recent{peer("1", "recent alias"), peer("5")};
  const auto merged = mergeAutocompletePeers(ab, group, lan, recent, {"5", "", "6", "6", "1"});
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(merged[0].alias, "book alias") << "the address book's alias stays";
  EXPECT_TRUE(merged[0].online) << "online because a later source said so";
  EXPECT_EQ(merged[1].alias, "two");
  EXPECT_TRUE(merged[1].online);
  EXPECT_FALSE(merged[2].online);
  EXPECT_EQ(merged[5], peer("6")) << "a recent id without a record has only its id";
  EXPECT_FALSE(ab[0].online) << "the sources' records are not touched";
}

TEST(AutocompleteMerge, EmptySourcesGiveAnEmptyList) {
  EXPECT_TRUE(mergeAutocompletePeers({}, {}, {}, {}, {}).empty());
}

TEST(AutocompleteQueryIds, TwentyDistinctNonEmptyIdsInOrder) {
  std::vector<Peer> peers{peer(""), peer("a"), peer("a")};
  for (int i = 0; i < 30; ++i) peers.push_back(peer("p" + std::to_string(i)));
  const auto ids = autocompleteOnlineQueryIds(peers);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "a");
  EXPECT_EQ(ids[1], "p0");
  EXPECT_EQ(ids.back(), "p18");
  EXPECT_EQ(autocompleteOnlineQueryIds({peer("x"), peer("y")}), (std::vector<std::string>{"x", "y"}));
}

TEST(AutocompleteOnlineStates, OnlineWinsAndOnlyChangesCount) {
  struct Case {
    const char* name;
    bool before;
    std::set<std::string> offline, online;
    bool after, changed;
  };
  const Case cases[] = {
      {"named online", false, {}, {"1"}, true, true},
      {"already online", true, {}, {"1"}, true, false},
      {"named offline", true, {"1"}, {}, false, true},
      {"already offline", false, {"1"}, {}, false, false},
      {"in both, was offline", false, {"1"}, {"1"}, true, true},
      {"in both, was online", true, {"1"}, {"1"}, true, false},
      {"not named", true, {"2"}, {"3"}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<Peer> peers{peer("1", "", c.before)};
    EXPECT_EQ(updateAutocompletePeerOnlineStates(peers, c.offline, c.online), c.changed) << c.name;
    EXPECT_EQ(peers[0].online, c.after) << c.name;
  }
}

TEST(AutocompleteOnlineStates, AnswerIdsAreTheNonEmptyPiecesOfATextOnly) {
  const Value::Map event{{"onlines", Value(",1,,2,1,")}, {"offlines", Value(int64_t{3})}};
  EXPECT_EQ(onlineAnswerIds(event, "onlines"), (std::set<std::string>{"1", "2"}));
  EXPECT_TRUE(onlineAnswerIds(event, "offlines").empty()) << "not a text";
  EXPECT_TRUE(onlineAnswerIds(event, "missing").empty());
  EXPECT_TRUE(onlineAnswerIds({{"onlines", Value("")}}, "onlines").empty());
}

TEST(AutocompleteFilter, SearchTextAndMatchesAgreeWithPythonLower) {
  // Field texts: digits with spaces lose them, anything else keeps them; then lower case as Python gives it.
  const std::vector<std::string> texts{"12 34", "1 2 3", "My Mac", "12 a4", " 9 ", "ÄÖÜ Straße", "ΣΊΣΥΦΟΣ",
                                       "ΌΣΟΙ ΣΑΣ", "Σ", "ΑΣ.", "ΑΣ'Β", "İstanbul", "Ǆemal", "ꞫB", "", "   "};
  nlohmann::json input = texts;
  const auto result = velmora::testing::run_python(
      "import json,sys\n"
      "for t in json.load(sys.stdin):\n"
      "    s=t.replace(' ','')\n"
      "    s=s if s.isascii() and s.isdigit() else t\n"
      "    print(json.dumps(s.lower()))\n",
      {}, input.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> expected;
  std::size_t start = 0;
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    expected.push_back(nlohmann::json::parse(result.out.substr(start, end - start)).template get<std::string>());
    start = end + 1;
  }
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(autocompleteSearchText(texts[i]), expected[i]) << texts[i];

  Peer mac = peer("123456789", "");
  mac.username = "Anna";
  mac.hostname = "My Mac-Book";
  EXPECT_TRUE(autocompleteMatches(mac, autocompleteSearchText("My Mac")));
  EXPECT_TRUE(autocompleteMatches(mac, autocompleteSearchText("234 56")));
  EXPECT_TRUE(autocompleteMatches(mac, autocompleteSearchText("anna")));
  EXPECT_FALSE(autocompleteMatches(mac, autocompleteSearchText("mymac")));
  Peer greek = peer("1", "Σίσυφος");
  EXPECT_TRUE(autocompleteMatches(greek, autocompleteSearchText("ΣΊΣΥΦΟΣ"))) << "the final sigma";
  EXPECT_TRUE(autocompleteMatches(greek, autocompleteSearchText("σίσυ")));
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    AllPeersLoader::Deps d;
    d.scheduler = &scheduler;
    d.ffi = &ffi;
    d.recent = &recent;
    d.lan = &lan;
    d.queryOnlines = [this](std::vector<std::string> ids) -> runtime::Task<std::optional<std::string>> {
      queries.push_back(ids);
      co_return failure;
    };
    d.loadRecent = [this] { ++recentLoads; };
    d.loadLan = [this] { ++lanLoads; };
    d.debugLog = [this](const std::string& line) { logs.push_back(line); };
    loader = std::make_unique<AllPeersLoader>(std::move(d));
  }
  void handle(Value::Map event) {
    auto task = ffi.tryHandle(std::move(event));
    ASSERT_TRUE(task.is_ready());
    ASSERT_TRUE(task.result()) << task.result().error();
  }
  void loadRecent(std::initializer_list<const char*> ids, const std::string& extra_ids = {}) {
    nlohmann::json list = nlohmann::json::array();
    for (const char* id : ids) list.push_back({{"id", id}});
    handle({{"name", Value("load_recent_peers")}, {"peers", Value(list.dump())}, {"ids", Value(extra_ids)}});
  }
  void onlines(const std::string& on, const std::string& off) {
    handle({{"name", Value("callback_query_onlines")}, {"onlines", Value(on)}, {"offlines", Value(off)}});
  }

  runtime::ManualScheduler scheduler;
  PlatformFFI ffi{PlatformFfiEnvironment{scheduler, {}, {}, {}, {}, [](const std::string&) {}}};
  Peers recent{&ffi, {}, "load_recent_peers", "recent peer"};
  Peers lan{&ffi, {}, "load_lan_peers", "discovered peer"};
  std::unique_ptr<AllPeersLoader> loader;
  std::vector<std::vector<std::string>> queries;
  std::optional<std::string> failure;
  int recentLoads = 0, lanLoads = 0;
  std::vector<std::string> logs;
};

TEST_F(Loader, FirstLoadAsksForEmptyListsOnceAndFollowsTheirLoads) {
  int rebuilds = 0;
  loader->init([&](std::function<void()> fn) {
    fn();
    ++rebuilds;
  });
  EXPECT_TRUE(loader->showsProgress());
  EXPECT_EQ(loader->options("1").size(), 1u) << "a placeholder while nothing was loaded";
  EXPECT_TRUE(loader->options("").empty());
  loader->getAllPeers();
  loader->getAllPeers();
  EXPECT_EQ(recentLoads, 1);
  EXPECT_EQ(lanLoads, 1);
  EXPECT_TRUE(loader->isPeersLoaded());
  EXPECT_FALSE(loader->isPeersLoading());
  EXPECT_FALSE(loader->showsProgress()) << "a completed merge, even an empty one, ends the progress";
  EXPECT_TRUE(loader->options("1").empty());

  loadRecent({"111", "222"}, "111,333");
  EXPECT_EQ(ids_of(loader->peers()), (std::vector<std::string>{"111", "222", "333"}));
  handle({{"name", Value("load_lan_peers")}, {"peers", Value(R"([{"id":"222","alias":"lan"},{"id":"444"}])")}});
  EXPECT_EQ(ids_of(loader->peers()), (std::vector<std::string>{"222", "444", "111", "333"}))
      << "the discovered peers come before the recent ones";
  EXPECT_EQ(loader->peers()[0].alias, "lan");
  EXPECT_GE(rebuilds, 3);
}

// The home page loads the recent sessions at start, so a merge has usually run before the field is first focused:
// that focus must still ask for the discovered peers, which only their own tab would load otherwise.
TEST_F(Loader, FirstFocusAsksForEmptyListsEvenAfterAnEarlierMerge) {
  loader->init();
  loadRecent({"111"});
  ASSERT_TRUE(loader->isPeersLoaded()) << "the recent list's load merged before any focus";
  loader->getAllPeers();
  EXPECT_EQ(lanLoads, 1) << "the discovered peers are asked for at the first focus";
  EXPECT_EQ(recentLoads, 0) << "the recent list is not empty";
  EXPECT_TRUE(loader->isPeersLoaded());
  EXPECT_FALSE(loader->isPeersLoading()) << "an earlier merge already ended the first load";
  loader->getAllPeers();
  EXPECT_EQ(lanLoads, 1) << "only the first focus asks";
  handle({{"name", Value("load_lan_peers")}, {"peers", Value(R"([{"id":"444"}])")}});
  EXPECT_EQ(ids_of(loader->peers()), (std::vector<std::string>{"444", "111"}));
}

TEST_F(Loader, QueriesAreDebouncedAndNotRepeatedForTheSameSetWithinFiveSeconds) {
  loader->init();
  loadRecent({"111", "112", "222"});
  loader->getAllPeers();
  EXPECT_EQ(ids_of(loader->options("1")), (std::vector<std::string>{"111", "112"}));
  scheduler.advance(200ms);
  EXPECT_EQ(ids_of(loader->options("11")), (std::vector<std::string>{"111", "112"}));
  scheduler.advance(299ms);
  EXPECT_TRUE(queries.empty()) << "each filter run restarts the 300 ms wait";
  scheduler.advance(1ms);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], (std::vector<std::string>{"111", "112"}));

  (void)loader->options("11");
  scheduler.advance(4s);
  EXPECT_EQ(queries.size(), 1u) << "the same set within 5 s";
  (void)loader->options("112");
  scheduler.advance(300ms);
  EXPECT_EQ(queries.size(), 2u) << "another set at once";
  scheduler.advance(5s);
  (void)loader->options("112");
  scheduler.advance(300ms);
  EXPECT_EQ(queries.size(), 3u) << "the same set after 5 s";
  (void)loader->options("nothing");
  scheduler.advance(1s);
  EXPECT_EQ(queries.size(), 3u) << "no ids, no query";
}

TEST_F(Loader, AFailedQueryIsLoggedAndTriedAgain) {
  loader->init();
  loadRecent({"111"});
  loader->getAllPeers();
  failure = "core gone";
  (void)loader->options("111");
  scheduler.advance(300ms);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "query autocomplete online state failed: core gone");
  failure.reset();
  (void)loader->options("111");
  scheduler.advance(300ms);
  EXPECT_EQ(queries.size(), 2u) << "the failed set was not remembered";
}

TEST(AllPeersLoaderOnline, AnswersMarkTheMergedAndShownPeersAndRebuildOnChange) {
  // The sources here hear no online answers, so every rebuild counted is the loader's own.
  runtime::ManualScheduler scheduler;
  Peers recent(nullptr, {}, "load_recent_peers", "recent peer");
  AllPeersLoader::Deps d;
  d.scheduler = &scheduler;
  d.recent = &recent;
  AllPeersLoader loader(std::move(d));
  int rebuilds = 0;
  loader.init([&](std::function<void()> fn) {
    fn();
    ++rebuilds;
  });
  recent.updatePeers({{"peers", Value(R"([{"id":"111"},{"id":"222"}])")}});
  loader.getAllPeers();
  (void)loader.options("1");
  const int before = rebuilds;
  const Value::Map both{{"onlines", Value("111,222")}, {"offlines", Value("222")}};
  loader.onOnlineEvent(both);
  EXPECT_TRUE(loader.peers()[0].online);
  EXPECT_TRUE(loader.peers()[1].online) << "online wins here (the lists end offline)";
  EXPECT_TRUE(loader.lastQueryPeers()[0].online);
  EXPECT_EQ(rebuilds, before + 1);
  loader.onOnlineEvent(both);
  EXPECT_EQ(rebuilds, before + 1) << "nothing changed";

  recent.updateOnlineState(both);
  EXPECT_FALSE(recent.peers()[1].online) << "the list's own rule for an id in both";
  recent.updatePeers({{"peers", Value(R"([{"id":"111"},{"id":"222"},{"id":"333"}])")}});
  EXPECT_TRUE(loader.peers()[0].online) << "a new merge keeps the last answer";
  EXPECT_TRUE(loader.peers()[1].online);
  loader.onOnlineEvent({{"offlines", Value("111")}});
  EXPECT_FALSE(loader.peers()[0].online);
  EXPECT_TRUE(loader.peers()[1].online) << "no longer named: kept";
  recent.updatePeers({{"peers", Value(R"([{"id":"222"}])")}});
  EXPECT_FALSE(loader.peers()[0].online) << "an answer without onlines cleared that set";
}

TEST_F(Loader, NothingActsAfterClear) {
  int rebuilds = 0;
  loader->init([&](std::function<void()> fn) {
    fn();
    ++rebuilds;
  });
  loadRecent({"111"});
  loader->getAllPeers();
  (void)loader->options("111");
  loader->clear();
  const int before = rebuilds;
  scheduler.advance(1s);
  EXPECT_TRUE(queries.empty()) << "the pending query was cancelled";
  loadRecent({"111", "222"});
  onlines("111", "");
  EXPECT_EQ(ids_of(loader->peers()), (std::vector<std::string>{"111"}));
  EXPECT_FALSE(loader->peers()[0].online);
  EXPECT_TRUE(loader->lastQueryPeers().empty());
  EXPECT_EQ(rebuilds, before);
}

TEST_F(Loader, ItsEndLeavesTheRegistryAndSourcesAloneAndTheirEventsDoNothing) {
  loader->init([](std::function<void()> fn) { fn(); });
  loadRecent({"111"});
  loader->getAllPeers();
  (void)loader->options("111");
  loader.reset();
  // The handler stays registered (the registry may go first), inert; the list's change reaches nobody.
  onlines("111", "");
  loadRecent({"111", "222"});
  scheduler.advance(1s);
  EXPECT_TRUE(queries.empty());
}

TEST_F(Loader, AnAnswerArrivingAfterClearIsDropped) {
  runtime::Completer<std::optional<std::string>> completer(scheduler);
  AllPeersLoader::Deps d;
  d.scheduler = &scheduler;
  d.recent = &recent;
  d.queryOnlines = [&completer](std::vector<std::string>) { return completer.task(); };
  d.debugLog = [this](const std::string& line) { logs.push_back(line); };
  AllPeersLoader slow(std::move(d));
  slow.init();
  loadRecent({"111"});
  slow.getAllPeers();
  (void)slow.options("111");
  scheduler.advance(300ms);
  slow.clear();
  completer.complete(std::optional<std::string>("late"));
  scheduler.run_pending();
  EXPECT_TRUE(logs.empty()) << "the late failure is not logged after clear";
}

}  // namespace all_peers_loader_test
}  // namespace velmora::ui::models
