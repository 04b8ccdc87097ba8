// The peer-tab list model: the load event replaces the list (online flags kept by id, "ids" split at commas, a
// malformed "peers" text emptying it), the online answers mark peers and notify only on a change, a provider's
// list replaces the event's, and only the first list of a source in a window hears its events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

using common::rvks::Peer;
using runtime::Value;

class PeersModel : public ::testing::Test {
 protected:
  void handle(Value::Map event) {
    auto task = ffi.tryHandle(std::move(event));
    ASSERT_TRUE(task.is_ready()) << "the list's handlers do not wait";
    ASSERT_TRUE(task.result()) << task.result().error();
  }
  void load(Peers& list, const std::string& peers_text, std::optional<std::string> ids = std::nullopt) {
    Value::Map event{{"name", Value(list.loadEventName())}, {"peers", Value(peers_text)}};
    if (ids) event["ids"] = Value(*ids);
    handle(std::move(event));
  }
  void onlines(const std::string& on, const std::string& off) {
    handle({{"name", Value("callback_query_onlines")}, {"onlines", Value(on)}, {"offlines", Value(off)}});
  }
  static std::vector<std::pair<std::string, bool>> flags(const Peers& list) {
    std::vector<std::pair<std::string, bool>> out;
    for (const Peer& p : list.peers()) out.emplace_back(p.id, p.online);
    return out;
  }
  static std::string peers_of(std::initializer_list<const char*> ids) {
    nlohmann::json list = nlohmann::json::array();
    for (const char* id : ids) list.push_back({{"id", id}});
    return list.dump();
  }

  runtime::ManualScheduler scheduler;
  PlatformFFI ffi{PlatformFfiEnvironment{scheduler, {}, {}, {}, {}, [](const std::string&) {}}};
  std::vector<std::string> logs;
};

TEST_F(PeersModel, ALoadReplacesTheListAndKeepsOnlineFlagsById) {
  Peers recent(&ffi, {}, "load_recent_peers", "recent peer", [this](const std::string& l) { logs.push_back(l); });
  int notified = 0;
  auto subscription = recent.listen([&] { ++notified; });
  EXPECT_TRUE(recent.peers().empty());
  EXPECT_EQ(recent.lastEvent(), UpdateEvent::load);
  EXPECT_EQ(notified, 0) << "making the list tells nobody";

  load(recent, peers_of({"1", "2", "3"}), "1,2,3");
  EXPECT_EQ(notified, 1);
  onlines("1,3,nobody", "");
  EXPECT_EQ(recent.lastEvent(), UpdateEvent::online);
  EXPECT_EQ(notified, 2);
  load(recent, peers_of({"3", "4", "1"}));
  EXPECT_EQ(flags(recent), (std::vector<std::pair<std::string, bool>>{{"3", true}, {"4", false}, {"1", true}}))
      << "the order is the source's; a new id starts offline";
  EXPECT_EQ(recent.lastEvent(), UpdateEvent::load);
  EXPECT_EQ(notified, 3);

  struct IdsCase {
    std::optional<std::string> ids;
    std::vector<std::string> expected;
  };
  for (const IdsCase& c : {IdsCase{"a,b", {"a", "b"}}, IdsCase{std::nullopt, {}}, IdsCase{"", {""}},
                           IdsCase{"a,,b,", {"a", "", "b", ""}}}) {
    load(recent, peers_of({"1"}), c.ids);
    EXPECT_EQ(recent.ids(), c.expected) << c.ids.value_or("<none>");
  }

  // A "peers" text that is not a list of peer objects empties the list and says why.
  for (const char* bad : {"not json", R"({"id":"1"})", R"([{"id":"1"},2])", R"([{"id":5}])"}) {
    load(recent, peers_of({"1"}));
    logs.clear();
    load(recent, bad);
    EXPECT_TRUE(recent.peers().empty()) << bad;
    ASSERT_EQ(logs.size(), 1u) << bad;
    EXPECT_EQ(logs[0].rfind("peers(): ", 0), 0u) << logs[0];
  }
  load(recent, "");
  EXPECT_TRUE(recent.peers().empty());
}

TEST_F(PeersModel, OnlineAnswersNotifyOnlyWhenAFlagChanges) {
  Peers fav(&ffi, {}, "load_fav_peers", "fav peer");
  load(fav, peers_of({"1", "2", "1"}));
  int notified = 0;
  auto subscription = fav.listen([&] { ++notified; });
  struct Case {
    const char* on;
    const char* off;
    std::vector<std::pair<std::string, bool>> expected;
    bool notifies;
  };
  const Case cases[] = {
      {"9", "8", {{"1", false}, {"2", false}, {"1", false}}, false},  // unknown ids only
      {"", "1,2", {{"1", false}, {"2", false}, {"1", false}}, false},  // already offline
      {"1", "", {{"1", true}, {"2", false}, {"1", true}}, true},       // every peer with the id
      {"1", "", {{"1", true}, {"2", false}, {"1", true}}, false},      // already online
      {"2", "2", {{"1", true}, {"2", false}, {"1", true}}, true},      // named in both: ends offline (two changes)
      {"1,2", "1", {{"1", false}, {"2", true}, {"1", false}}, true},   // both lists in one answer
  };
  for (const Case& c : cases) {
    const int before = notified;
    onlines(c.on, c.off);
    EXPECT_EQ(flags(fav), c.expected) << c.on << " / " << c.off;
    EXPECT_EQ(notified - before, c.notifies ? 1 : 0) << c.on << " / " << c.off;
  }
}

TEST_F(PeersModel, AProvidersListReplacesTheEventsAndTheFirstListOfASourceHearsTheEvents) {
  std::vector<Peer> book(2);
  book[0].id = "b0";
  book[1].id = "b1";
  auto provider = [&] { return book; };
  auto first = std::make_unique<Peers>(&ffi, provider, "load_address_book_peers", "address book peer");
  EXPECT_EQ(first->peers().size(), 2u) << "the provider's list from the start";
  Peers second(&ffi, [] { return std::vector<Peer>{}; }, "load_address_book_peers", "address book peer");
  book.pop_back();
  load(*first, peers_of({"x", "y", "z"}));
  ASSERT_EQ(first->peers().size(), 1u) << "the event's peers are not read";
  EXPECT_EQ(first->peers()[0].id, "b0");
  EXPECT_TRUE(second.peers().empty()) << "the second list of a source keeps out of its events";
  // The first goes: its handler stays registered and does nothing.
  first.reset();
  load(second, peers_of({"x"}));
  onlines("b0", "");
  EXPECT_TRUE(second.peers().empty());
}

TEST(PeerRecord, GetIdIsTheAliasWhenThereIsOne) {
  Peer p;
  p.id = "123";
  EXPECT_EQ(p.getId(), "123");
  p.alias = "Lab";
  EXPECT_EQ(p.getId(), "Lab");
}

}  // namespace
}  // namespace velmora::ui::models
