// The peers family of the stand-in core: a session makes its peer a recent peer, the lists arrive as global events
// whose "peers" text Python's json reads, favourites are kept in order, and every peer asked about is offline.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class PeersFamily : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    stream = impl->startGlobalEventStream("main");
    stream.listen([this](std::string text) { events.push_back(json::parse(text)); });
    settle();
  }
  void connect(const std::string& peer) {
    ASSERT_TRUE(impl->sessionAddSync(SessionId::random(), peer, false, false, false, false, false, "", false, "", false, {}));
  }
  json last(const std::string& name) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["name"] == name) return *it;
    }
    return json();
  }
  CoreStream<std::string> stream;
  std::vector<json> events;
};

// The peer lists are JSON text: a file in the peers folder whose name decodes to an id that is not UTF-8 (the core
// never writes one: ids come as text) is no peer of the lists, and the lists are still answered.
TEST_F(PeersFamily, APeerFileWhoseIdIsNotUtf8IsLeftOutOfTheLists) {
  connect("111111111");
  std::filesystem::path stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() == "111111111.toml") stored = entry.path();
  }
  ASSERT_FALSE(stored.empty()) << "the session stored its peer";
  std::filesystem::copy_file(stored, stored.parent_path() / "%FF%FE.toml");
  auto load = impl->mainLoadRecentPeers();
  ASSERT_TRUE(await(load));
  settle();
  const json event = last("load_recent_peers");
  ASSERT_TRUE(event.is_object());
  auto read = velmora::testing::run_python(
      "import json,sys\np=json.loads(json.loads(sys.stdin.read())['peers'])\nprint([x['id'] for x in p])", {},
      event.dump());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "['111111111']\n");
  auto for_book = impl->mainLoadRecentPeersForAb("[]");
  const std::string records = await(for_book).value_or("");
  EXPECT_EQ(json::parse(records).size(), 1u) << records;
}

TEST_F(PeersFamily, SessionsMakeRecentPeersThatTheListEventCarries) {
  connect("111111111");
  connect("weird/../id");
  auto alias = impl->mainSetPeerAlias("111111111", "lab");
  ASSERT_TRUE(await(alias));
  auto load = impl->mainLoadRecentPeers();
  ASSERT_TRUE(await(load));
  settle();
  const json event = last("load_recent_peers");
  ASSERT_TRUE(event.is_object());
  auto read = velmora::testing::run_python(
      "import json,sys\np=json.loads(json.loads(sys.stdin.read())['peers'])\n"
      "print(sorted((x['id'], x['alias']) for x in p))",
      {}, event.dump());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "[('111111111', 'lab'), ('weird/../id', '')]\n") << "an id that looks like a path is kept as an id";
  auto last_id = impl->mainGetLastRemoteId();
  EXPECT_EQ(await(last_id).value_or(""), "weird/../id");
  auto exists = impl->mainPeerExists("111111111");
  EXPECT_TRUE(await(exists).value_or(false));
  auto removed = impl->mainRemovePeer("111111111");
  ASSERT_TRUE(await(removed));
  auto gone = impl->mainPeerExists("111111111");
  EXPECT_FALSE(await(gone).value_or(true));
}

TEST_F(PeersFamily, FavouritesKeepTheirOrderAndOnlineQueriesAnswerTheScriptedOnlineSet) {
  auto store = impl->mainStoreFav({"222", "111", "333"});
  ASSERT_TRUE(await(store));
  auto favs = impl->mainGetFav();
  EXPECT_EQ(await(favs).value_or(std::vector<std::string>{}), (std::vector<std::string>{"222", "111", "333"}));
  // They are the local configuration's favourites, as tomllib reads the file.
  auto toml = velmora::testing::run_python(
      "import pathlib,sys,tomllib\n"
      "f=[p for p in pathlib.Path(sys.argv[1]).rglob('*_local.toml')]\n"
      "print(tomllib.loads(f[0].read_text())['fav'] if len(f)==1 else 'files: %r' % f)",
      {home.path().string()});
  ASSERT_EQ(toml.exit_code, 0) << toml.err;
  EXPECT_EQ(toml.out, "['222', '111', '333']\n");
  auto load = impl->mainLoadFavPeers();
  ASSERT_TRUE(await(load));
  auto query = impl->queryOnlines({"222", "111"});
  ASSERT_TRUE(await(query));
  auto lan = impl->mainLoadLanPeers();
  ASSERT_TRUE(await(lan));
  settle();
  EXPECT_EQ(last("load_fav_peers")["ids"], "222,111,333");
  EXPECT_EQ(last("callback_query_onlines")["offlines"], "222,111");
  EXPECT_EQ(last("callback_query_onlines")["onlines"], "");
  EXPECT_EQ(last("load_lan_peers")["peers"], "[]");

  // The ids the backdoor names online are answered so, the others offline, in the asked order.
  backdoor->parlane_test_set_online_peers(",111,,333");
  auto named = impl->queryOnlines({"222", "111", "333", "444"});
  ASSERT_TRUE(await(named));
  settle();
  EXPECT_EQ(last("callback_query_onlines")["onlines"], "111,333");
  EXPECT_EQ(last("callback_query_onlines")["offlines"], "222,444");
  backdoor->parlane_test_set_online_peers("");
  auto none = impl->queryOnlines({"111"});
  ASSERT_TRUE(await(none));
  settle();
  EXPECT_EQ(last("callback_query_onlines")["offlines"], "111") << "a new set replaces the last";
}

// The discovered peers are the ones the backdoor names: listed in their order with their texts, removed one by one,
// a list that is not one of peer objects refused whole.
TEST_F(PeersFamily, DiscoveredPeersAreTheScriptedOnesAndCanBeRemoved) {
  ASSERT_TRUE(backdoor->parlane_test_set_lan_peers(
      R"([{"id":"555","hostname":"lab-pc","platform":"Linux"},{"id":"666","username":"ann"}])"));
  for (const char* refused : {"", "{}", R"([{"hostname":"x"}])", R"([{"id":5}])", R"([{"id":"7","platform":1}])"}) {
    EXPECT_FALSE(backdoor->parlane_test_set_lan_peers(refused)) << refused;
  }
  auto lan = impl->mainLoadLanPeers();
  ASSERT_TRUE(await(lan));
  settle();
  EXPECT_EQ(last("load_lan_peers")["ids"], "555,666");
  const auto peers = nlohmann::json::parse(last("load_lan_peers")["peers"].get<std::string>());
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (nlohmann::json{{"id", "555"}, {"username", ""}, {"hostname", "lab-pc"}, {"platform", "Linux"}}));
  EXPECT_EQ(peers[1]["username"], "ann");
  auto removed = impl->mainRemoveDiscovered("555");
  EXPECT_TRUE(await(removed));
  auto again = impl->mainRemoveDiscovered("555");
  EXPECT_FALSE(await(again)) << "no such discovered peer any more";
  auto reload = impl->mainLoadLanPeers();
  ASSERT_TRUE(await(reload));
  settle();
  EXPECT_EQ(last("load_lan_peers")["ids"], "666");
  auto wol = impl->mainWol("666");
  EXPECT_FALSE(await(wol)) << "the stand-in sends no wake-on-LAN packet";
}

// The address-book and group caches come back as they were saved; their files hold the account's token, so Python's
// os.stat must find them readable by their owner only. A text that is not a JSON object is refused and changes
// nothing; a cleared cache reads as the empty text.
TEST_F(PeersFamily, CachesComeBackAsSavedAndOnlyTheirOwnerReadsThem) {
  struct Cache {
    std::function<runtime::Task<CoreResult<void>>(const std::string&)> save;
    std::function<runtime::Task<CoreResult<std::string>>()> load;
    std::function<runtime::Task<CoreResult<void>>()> clear;
    const char* file;
  };
  const std::vector<Cache> caches = {
      {[&](const std::string& t) { return impl->mainSaveAb(t); }, [&] { return impl->mainLoadAb(); },
       [&] { return impl->mainClearAb(); }, "ab_cache.json"},
      {[&](const std::string& t) { return impl->mainSaveGroup(t); }, [&] { return impl->mainLoadGroup(); },
       [&] { return impl->mainClearGroup(); }, "group_cache.json"},
  };
  const std::string saved = R"({"access_token":"t-1","ab_entries":[{"guid":"g","name":"My","peers":[{"id":"1"}]}]})";
  for (const Cache& cache : caches) {
    SCOPED_TRACE(cache.file);
    auto empty = cache.load();
    EXPECT_EQ(await(empty).value_or("?"), "");
    auto save = cache.save(saved);
    ASSERT_TRUE(await(save));
    auto refused = cache.save("{not json");
    EXPECT_FALSE(await(refused));
    auto load = cache.load();
    const std::string loaded = await(load).value_or("");
    EXPECT_EQ(loaded, saved);
    auto python = velmora::testing::run_python(
        "import json, os, stat, sys, glob\n"
        "[path] = glob.glob(os.path.join(os.environ['HOME'], '**', sys.argv[1]), recursive=True)\n"
        "print(oct(stat.S_IMODE(os.stat(path).st_mode)), json.load(open(path))['access_token'])\n",
        {cache.file});
    EXPECT_EQ(python.out, "0o600 t-1\n") << python.err;
    auto clear = cache.clear();
    ASSERT_TRUE(await(clear));
    auto after = cache.load();
    EXPECT_EQ(await(after).value_or("?"), "");
  }
}

// A save the file system cuts short (here the process's file-size limit, which fails the write part way as a full
// disk does) answers "STORE_FAILED", keeps the cache saved before byte for byte, leaves no temporary file beside it,
// and the next save once there is room again is kept.
TEST_F(PeersFamily, ACacheSaveCutShortKeepsTheCacheSavedBefore) {
  namespace fs = std::filesystem;
  const fs::path folder = home.path() / "Library/Preferences/com.quorvel.Velmora";
  const std::string before = R"({"access_token":"t-1","ab_entries":[]})";
  const std::string larger = R"({"access_token":"t-2","ab_entries":[{"guid":"g","name":")" + std::string(8192, 'x') + R"("}]})";
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group cache" : "address-book cache");
    auto save = [&](const std::string& text) { return group ? impl->mainSaveGroup(text) : impl->mainSaveAb(text); };
    auto load = [&] { return group ? impl->mainLoadGroup() : impl->mainLoadAb(); };
    auto first = save(before);
    ASSERT_TRUE(await(first));

    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0) << std::strerror(errno);
    auto cut = save(larger);
    auto refused = await(cut);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "STORE_FAILED");

    auto kept = load();
    EXPECT_EQ(await(kept).value_or("?"), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    for (const std::string& name : names) {
      EXPECT_TRUE(name.find("cache") == std::string::npos || name.ends_with("cache.json")) << name << " was left behind";
    }
    auto again = save(larger);
    EXPECT_TRUE(await(again));
    auto after = load();
    EXPECT_EQ(await(after).value_or("?"), larger);
  }
}

// A cache file of the wrong kind: a named pipe nobody writes, a link to a device that never ends (/dev/zero) or a
// directory. Loading answers no cache at once, without waiting for a writer or reading without end (the core holds
// its lock, and with it every window, while it answers); the next save puts a file in the place of the pipe and the
// link, and a directory, which no save can replace, is refused and left as it was.
TEST_F(PeersFamily, ACacheOfTheWrongKindReadsAsNoCacheAtOnce) {
  namespace fs = std::filesystem;
  const fs::path folder = home.path() / "Library/Preferences/com.quorvel.Velmora";
  fs::create_directories(folder);
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaced_by_save;
  };
  const std::vector<Kind> kinds = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }, true},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
  };
  const std::string saved = R"({"access_token":"t-2","ab_entries":[]})";
  for (const Kind& kind : kinds) {
    for (const bool group : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (group ? " as the group cache" : " as the address-book cache"));
      const fs::path file = folder / (group ? "group_cache.json" : "ab_cache.json");
      std::error_code ec;
      fs::remove_all(file, ec);
      kind.make(file);
      // Should a load wait for a writer after all, this one comes after three seconds, so the test fails rather
      // than hangs.
      std::promise<void> answered;
      std::thread writer([&file, waited = answered.get_future()] {
        if (waited.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
        const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      });
      const auto started = std::chrono::steady_clock::now();
      auto load = group ? impl->mainLoadGroup() : impl->mainLoadAb();
      const std::string loaded = await(load).value_or("?");
      const auto took = std::chrono::steady_clock::now() - started;
      answered.set_value();
      writer.join();
      EXPECT_EQ(loaded, "");
      EXPECT_LT(took, std::chrono::seconds(2));

      auto save = group ? impl->mainSaveGroup(saved) : impl->mainSaveAb(saved);
      const bool stored = static_cast<bool>(await(save));
      EXPECT_EQ(stored, kind.replaced_by_save);
      auto again = group ? impl->mainLoadGroup() : impl->mainLoadAb();
      EXPECT_EQ(await(again).value_or("?"), kind.replaced_by_save ? saved : "");
      if (kind.replaced_by_save) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
      } else {
        EXPECT_TRUE(fs::is_directory(file / "inside")) << file;
      }
      fs::remove_all(file, ec);
    }
  }
}

// The peers stored by sessions since the last question, each once; the records for the address book, all of them
// or those of the ids asked for.
TEST_F(PeersFamily, NewStoredPeersAndRecordsForTheAddressBook) {
  auto none = impl->mainGetNewStoredPeers();
  EXPECT_EQ(await(none).value_or("?"), "");
  connect("222222222");
  connect("333333333");
  connect("222222222");
  auto fresh = impl->mainGetNewStoredPeers();
  EXPECT_EQ(json::parse(await(fresh).value_or("null")), json({"222222222", "333333333"}));
  auto again = impl->mainGetNewStoredPeers();
  EXPECT_EQ(await(again).value_or("?"), "");
  auto all = impl->mainLoadRecentPeersForAb("[]");
  const json records = json::parse(await(all).value_or("null"));
  ASSERT_TRUE(records.is_array());
  EXPECT_EQ(records.size(), 2u);
  auto some = impl->mainLoadRecentPeersForAb(R"(["333333333","444"])");
  const json one = json::parse(await(some).value_or("null"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], "333333333");
  auto nothing = impl->mainLoadRecentPeersForAb(R"(["444"])");
  EXPECT_EQ(await(nothing).value_or("?"), "");
  auto bad = impl->mainLoadRecentPeersForAb("{");
  EXPECT_FALSE(await(bad));
  // The stored configuration the port-forward page and the tab labels read.
  auto alias = impl->mainSetPeerAlias("333333333", "lab");
  ASSERT_TRUE(await(alias));
  auto stored = impl->mainGetPeerSync("333333333");
  ASSERT_TRUE(stored);
  auto python = velmora::testing::run_python(
      "import json, sys\nc = json.loads(sys.stdin.read())\n"
      "print(type(c['port_forwards']).__name__, repr(c['info']['hostname']), c['options']['alias'])\n",
      {}, *stored);
  EXPECT_EQ(python.out, "list '' lab\n") << python.err;
}

// A remembered password decides the card menus' "Forget Password"; forgetting it leaves the peer's other options.
// The local network is not searched, and says so instead of answering an empty search.
TEST_F(PeersFamily, ForgettingAPasswordKeepsThePeerAndDiscoveryIsRefused) {
  connect("555555555");
  auto none = impl->mainPeerHasPassword("555555555");
  EXPECT_FALSE(await(none).value_or(true));
  auto remember = impl->mainSetPeerOption("555555555", "password", "remembered");
  ASSERT_TRUE(await(remember));
  auto alias = impl->mainSetPeerAlias("555555555", "desk");
  ASSERT_TRUE(await(alias));
  auto has = impl->mainPeerHasPassword("555555555");
  EXPECT_TRUE(await(has).value_or(false));
  auto other = impl->mainPeerHasPassword("666666666");
  EXPECT_FALSE(await(other).value_or(true)) << "a peer that was never stored has none";
  auto forget = impl->mainForgetPassword("555555555");
  ASSERT_TRUE(await(forget));
  auto gone = impl->mainPeerHasPassword("555555555");
  EXPECT_FALSE(await(gone).value_or(true));
  auto kept = impl->mainPeerExists("555555555");
  EXPECT_TRUE(await(kept).value_or(false));
  EXPECT_EQ(impl->mainGetPeerOptionSync("555555555", "alias").value_or(""), "desk");

  auto discover = impl->mainDiscover();
  auto searched = await(discover);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().code, "NOT_SUPPORTED");
  auto wake = impl->mainWol("555555555");
  auto woken = await(wake);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().code, "NOT_SUPPORTED");
}

// What a peer said of itself in a session's peer information is kept in its file: the peer lists show it, the tab
// label reads its host name, and Python's tomllib finds it beside the peer's options.
TEST_F(PeersFamily, APeersOwnDescriptionIsKeptForTheListsAndTheTabLabel) {
  const SessionId sid = SessionId::random();
  ASSERT_TRUE(impl->sessionAddSync(sid, "777777777", false, false, false, false, false, "", false, "", false, {}));
  auto session = impl->sessionStart(sid, "777777777");
  session.listen([](EventToUI) {});
  settle();
  auto alias = impl->mainSetPeerAlias("777777777", "den");
  ASSERT_TRUE(await(alias));
  const json peer_info{{"name", "peer_info"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Mac OS"},
                       {"version", "1.3.0"}, {"displays", "[]"}};
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.text().c_str(), peer_info.dump().c_str()));
  // A later event without a host name keeps what was learnt; one that is not peer information changes nothing.
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.text().c_str(),
                                                        json({{"name", "peer_info"}, {"username", "bob"}}).dump().c_str()));
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(
      sid.text().c_str(), json({{"name", "msgbox"}, {"hostname", "elsewhere"}}).dump().c_str()));
  settle();

  auto load = impl->mainLoadRecentPeers();
  ASSERT_TRUE(await(load));
  settle();
  auto listed = velmora::testing::run_python(
      "import json,sys\np=json.loads(json.loads(sys.stdin.read())['peers'])[0]\n"
      "print(p['id'], p['username'], p['hostname'], p['platform'], p['alias'])",
      {}, last("load_recent_peers").dump());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "777777777 bob lab-mac Mac OS den\n");
  const json stored = json::parse(impl->mainGetPeerSync("777777777").value_or("null"));
  EXPECT_EQ(stored["info"]["hostname"], "lab-mac");
  auto file = velmora::testing::run_python(
      "import pathlib,sys,tomllib\n"
      "[f] = pathlib.Path(sys.argv[1]).rglob('777777777.toml')\n"
      "t = tomllib.loads(f.read_text())\nprint(t['info']['hostname'], t['options']['alias'])",
      {home.path().string()});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(file.out, "lab-mac den\n");
  session.close();
  settle();
}

// Every build of a peer-list tab loads its list again: each load is answered by its own event.
TEST_F(PeersFamily, RepeatedLoadsOfAListAreEachAnswered) {
  connect("888888888");
  auto fav = impl->mainStoreFav({"888888888"});
  ASSERT_TRUE(await(fav));
  struct List {
    const char* event;
    std::function<runtime::Task<CoreResult<void>>()> load;
  };
  const std::vector<List> lists = {
      {"load_recent_peers", [&] { return impl->mainLoadRecentPeers(); }},
      {"load_fav_peers", [&] { return impl->mainLoadFavPeers(); }},
      {"load_lan_peers", [&] { return impl->mainLoadLanPeers(); }},
  };
  for (const List& list : lists) {
    SCOPED_TRACE(list.event);
    events.clear();
    for (int i = 0; i < 3; ++i) {
      auto load = list.load();
      ASSERT_TRUE(await(load));
    }
    settle();
    const auto answered = std::count_if(events.begin(), events.end(), [&](const json& e) { return e["name"] == list.event; });
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(last(list.event), events.back()) << "the same list each time";
  }
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
