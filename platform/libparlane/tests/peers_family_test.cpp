// The peers family of the stand-in core: a session makes its peer a recent peer, the lists arrive as global events
// whose "peers" text Python's json reads, favourites are kept in order, and every peer asked about is offline.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora_ui/bridge/testing/core_fixture.hpp"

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

TEST_F(PeersFamily, FavouritesKeepTheirOrderAndOnlineQueriesAnswerOffline) {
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
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
