// The address-book model against the Python account server on both roads: the list of books and the personal
// book in pages, the legacy server (by 404 and by a null GUID, gzip asked for), the cache read by Python's json and
// read back, the edits of each kind of book, the sync of the current book from the recent sessions the core keeps
// (per-entry and legacy, by the window's timer), the re-add notice after a legacy deletion, and a 401 that logs out
// and deletes both caches.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "account_server_fixture.hpp"
#include "velmora/ui/models/ab_dialog_access.hpp"
#include "velmora/ui/models/ab_model.hpp"
#include "velmora/ui/models/group_model.hpp"
#include "velmora/ui/models/user_model.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using utils::testing::AccountServerFixture;

json peers_json(int count, const std::string& prefix) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"id", prefix + std::to_string(i)}, {"hash", "h" + std::to_string(i)}, {"alias", "a"},
                    {"tags", json::array({"work"})}});
  }
  return list;
}

class AbModels : public AccountServerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AccountServerFixture::SetUp();
    if (HasFatalFailure()) return;
    use_core_road(GetParam());
    env.scheduler = &scheduler;
    env.core = impl.get();
    env.http = http.get();
    env.process = &process;
    env.translate = [](const std::string& key) { return "[" + key + "]"; };
    env.log = [this](const std::string& line) { debug_lines.push_back(line); };
    env.showError = [this](const std::string& text) { notices.push_back(text); };
    env.showToast = [this](const std::string& text) { toasts.push_back(text); };
    env.platform = &ffi;
    env.handleEvent = [this](const json& event) {
      events.push_back(event);
      // The tab lists' handlers do not wait: the registry runs them here.
      auto handled = ffi.tryHandle(runtime::Value::Map{{"name", runtime::Value(event["name"].get<std::string>())}});
      EXPECT_TRUE(handled.is_ready());
    };
    user = std::make_unique<UserModel>(env);
    groups = std::make_unique<GroupModel>(env, *user);
    books = std::make_unique<AbModel>(env, *user, groups.get());
    user->setOtherModels(UserModel::OtherModels{
        [this] { return books->pullAb(ForcePullAb::listAndCurrent); },
        [this] { return groups->pull(true); },
        [this] { return books->reset(); },
        [this] { return groups->reset(); },
    });
  }
  void TearDown() override {
    for (auto& [sid, stream] : sessions) {
      auto closed = impl->sessionClose(sid);
      (void)await(closed);
    }
    sessions.clear();
    books.reset();
    groups.reset();
    user.reset();
    AccountServerFixture::TearDown();
  }
  void log_in() {
    utils::LoginRequest request;
    request.username = "ada";
    request.password = "lovelace";
    auto answer = run(user->login(request));
    ASSERT_TRUE(answer) << answer.error().text();
    auto set = impl->mainSetLocalOption("access_token", *answer->access_token);
    ASSERT_TRUE(await(set));
  }
  std::filesystem::path core_file(const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (entry.path().filename() == name) return entry.path();
    }
    return {};
  }
  // A session to `peer` whose remote side told who it is: the core keeps it as a recent session with that
  // information.
  void recent_session(const std::string& peer, const json& info) {
    const auto sid = bridge::SessionId::random();
    ASSERT_TRUE(impl->sessionAddSync(sid, peer, false, false, false, false, false, "", false, "", false, {}));
    auto stream = impl->sessionStart(sid, peer);
    stream.listen([](bridge::EventToUI) {});
    settle();
    json event = info;
    event["name"] = "peer_info";
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.text().c_str(), event.dump().c_str()));
    settle();
    sessions.emplace_back(sid, std::move(stream));
  }
  void sync_option(bool on) {
    auto set = impl->mainSetLocalOption("sync-ab-with-recent-sessions", on ? "Y" : "");
    ASSERT_TRUE(await(set));
  }
  // One turn of everything the models wait on: the core's posts, Qt's network, the window's loop.
  void pump() {
    backdoor->parlane_test_flush(5000);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    scheduler.run_pending();
  }
  // Moves the window's clock to `until` in 100 ms steps, letting the core and Qt answer in between.
  void advance_to(runtime::TimePoint until) {
    while (scheduler.now() < until) {
      scheduler.advance(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(100), std::chrono::duration_cast<std::chrono::milliseconds>(until - scheduler.now())));
      for (int i = 0; i < 3; ++i) pump();
    }
  }
  void pass(int ms) { advance_to(scheduler.now() + std::chrono::milliseconds(ms)); }
  // Runs everything, the window's clock following the wall clock, until `done` holds; false after 60 s.
  bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto last = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump();
      const auto now = std::chrono::steady_clock::now();
      scheduler.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::vector<json> requests_to(const std::string& prefix) {
    std::vector<json> out;
    for (const auto& entry : received()) {
      if (entry["path"].get<std::string>().starts_with(prefix)) out.push_back(entry);
    }
    return out;
  }

  AccountProcessState process;
  PlatformFFI ffi{PlatformFfiEnvironment{scheduler, {}, {}, {}, {}, [](const std::string&) {}}};
  AccountEnv env;
  std::unique_ptr<UserModel> user;
  std::unique_ptr<GroupModel> groups;
  std::unique_ptr<AbModel> books;
  std::vector<std::string> debug_lines, notices, toasts;
  std::vector<json> events;
  std::vector<std::pair<bridge::SessionId, bridge::CoreStream<bridge::EventToUI>>> sessions;
};

TEST_P(AbModels, PersonalAndSharedBooksArePulledInPagesAndCached) {
  set_state({{"personal_guid", "pg/1"},
             {"ab_settings", {{"max_peer_one_ab", 300}}},
             {"shared_profiles", json::array({{{"guid", "sg"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2},
                                               {"info", {{"password", "team-pw"}}}}})},
             {"books", {{"pg/1", {{"peers", peers_json(250, "p")}, {"tags", json::array({{{"name", "work"}, {"color", 4278190335}}})}}},
                        {"sg", {{"peers", peers_json(2, "s")}, {"tags", json::array()}}}}}});
  log_in();
  clear_received();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  EXPECT_EQ(books->addressBookNames(), (std::vector<std::string>{"My address book", "Team"}));
  EXPECT_EQ(books->currentName.get(), "My address book");
  EXPECT_EQ(books->maxPeerOneAbValue, 300);
  EXPECT_FALSE(books->usesLegacyAb.get());
  ASSERT_EQ(books->current().peers.get().size(), 250u);
  EXPECT_EQ(books->peersModel->peers().size(), 250u) << "the tab's list follows the pull";
  EXPECT_TRUE(books->current().initialized);
  EXPECT_EQ(books->current().tagColors.get().at("work"), 4278190335);
  const auto pages = requests_to("/api/ab/peers");
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) {
    EXPECT_EQ(page["query"][2], json::array({"ab", "pg/1"})) << "the GUID reaches the server unchanged";
    EXPECT_EQ(page["body"], "");
  }
  const auto tags = requests_to("/api/ab/tags/");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["path"], "/api/ab/tags/pg%2F1") << "a GUID's slash stays inside its segment";
  settle();
  const auto file = core_file("ab_cache.json");
  ASSERT_FALSE(file.empty());
  auto read = velmora::testing::run_python(
      "import json,sys; d=json.load(open(sys.argv[1])); e=d['ab_entries'];"
      "print(json.dumps([[x['name'], list(x), type(x['tag_colors']).__name__, json.loads(x['tag_colors']),"
      " all('hash' in p for p in x['peers']), len(x['peers'])] for x in e]))",
      {file.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(json::parse(read.out),
            json::parse(R"([["My address book", ["guid","name","tags","peers","tag_colors"], "str",
                             {"work": 4278190335}, true, 250]])"));

  // Another book as current: both are cached, and only the personal book's peers carry "hash".
  EXPECT_FALSE(books->getdefaultSharedPassword()) << "the personal book has no default shared password";
  run(books->setCurrentName("Team"));
  ASSERT_EQ(books->current().peers.get().size(), 2u);
  EXPECT_EQ(books->peersModel->peers().size(), 2u) << "the tab's list follows the current book";
  EXPECT_EQ(books->getdefaultSharedPassword(), std::optional<std::string>("team-pw"));
  settle();
  auto both = velmora::testing::run_python(
      "import json,sys; e=json.load(open(sys.argv[1]))['ab_entries'];"
      "print(json.dumps([[x['name'], any('hash' in p for p in x['peers'])] for x in e]))",
      {file.string()});
  EXPECT_EQ(json::parse(both.out), json::parse(R"([["My address book", true], ["Team", false]])"));

  // A later start reads the cache back, and keeps it in the core.
  AbModel later(env, *user, groups.get());
  run(later.loadCache());
  EXPECT_EQ(later.addressBookNames(), (std::vector<std::string>{"My address book", "Team"}));
  EXPECT_EQ(later.book("My address book")->peers.get().size(), 250u);
  settle();
  EXPECT_FALSE(core_file("ab_cache.json").empty()) << "loading the cache deleted it";
}

// Pages are read as they come: an id repeated on a later page replaces the earlier peer where it stood, and a
// peer that does not read fails the pull after every page came, with the peers before it (in that order) shown.
TEST_P(AbModels, APullFoldsRepeatedIdsInPlaceAndStopsAtAPeerThatDoesNotRead) {
  json peers = peers_json(250, "p");
  peers[150] = {{"id", "p0"}, {"hash", "moved"}, {"hostname", "later"}};
  peers[180]["hash"] = 5;
  set_state({{"personal_guid", "pg"}, {"books", {{"pg", {{"peers", peers}, {"tags", json::array()}}}}}});
  log_in();
  clear_received();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  EXPECT_EQ(requests_to("/api/ab/peers").size(), 3u) << "every page is asked for before the peers are judged";
  EXPECT_TRUE(requests_to("/api/ab/tags/").empty());
  const auto& shown = books->current().peers.get();
  ASSERT_EQ(shown.size(), 179u) << "the peers before the one that does not read";
  EXPECT_EQ(shown[0].id, "p0");
  EXPECT_EQ(shown[0].hostname, "later");
  EXPECT_EQ(shown[0].hash, "moved");
  EXPECT_EQ(shown[1].id, "p1");
  EXPECT_EQ(shown[150].id, "p151");
  EXPECT_EQ(shown[178].id, "p179");
  EXPECT_NE(books->current().pullError.get().find("\"hash\" is not text"), std::string::npos)
      << books->current().pullError.get();
}

TEST_P(AbModels, LegacyServersByNotFoundOrNullGuidUseTheWholeBook) {
  const std::string document = json({{"tags", json::array({"a", "b"})},
                                     {"peers", json::array({{{"id", "1"}, {"hash", "x"}}, {{"id", "2"}}, {{"id", "3"}}})},
                                     {"tag_colors", R"({"a": 4278190335})"}})
                                   .dump();
  for (const json& mode : {json{{"legacy_404", true}}, json{{"personal_guid", nullptr}}}) {
    json state = mode;
    state["legacy"] = {{"data", document}, {"licensed_devices", 2}};
    set_state(state);
    run(books->reset());
    log_in();
    clear_received();
    run(books->pullAb(ForcePullAb::listAndCurrent));
    EXPECT_TRUE(books->usesLegacyAb.get()) << mode.dump();
    EXPECT_EQ(books->addressBookNames(), std::vector<std::string>{"Legacy address book"});
    auto* legacy = dynamic_cast<LegacyAb*>(books->book("Legacy address book"));
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->licensedDevices, 2);
    ASSERT_EQ(legacy->peers.get().size(), 2u) << "the licence keeps the first two";
    EXPECT_EQ(legacy->tags.get(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(legacy->tagColors.get().count("b")) << "an uncoloured tag gets a colour";
    const auto reads = requests_to("/api/ab");
    ASSERT_FALSE(reads.empty());
    bool gzip_asked = false;
    for (const auto& entry : reads) {
      if (entry["path"] == "/api/ab" && entry["method"] == "GET") {
        for (const auto& header : entry["headers"]) gzip_asked |= header[0] == "Accept-Encoding" && header[1] == "gzip";
      }
    }
    EXPECT_TRUE(gzip_asked) << mode.dump();
  }
  // The licence is reached: the book says so; a peer object keeps only the book's tags.
  EXPECT_TRUE(books->isCurrentAbFull());
  EXPECT_EQ(notices.back(), "[exceed_max_devices]");
  nlohmann::ordered_json peer_object = {{"id", "9"}, {"tags", nlohmann::ordered_json::array({"a", "zzz", 5})}};
  books->current().removeNonExistentTags(peer_object);
  EXPECT_EQ(peer_object["tags"], nlohmann::ordered_json::array({"a"}));
  // An edit writes the whole book back: JSON text inside "data", its tag colours text holding an object.
  clear_received();
  EXPECT_TRUE(run(books->changeAlias("1", "first")));
  const auto pushes = requests_to("/api/ab");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["method"], "POST");
  EXPECT_EQ(pushes[0]["order"], json::array({"data"}));
  const json pushed = json::parse(pushes[0]["json"]["data"].get<std::string>());
  EXPECT_EQ(pushed["peers"][0]["alias"], "first");
  EXPECT_EQ(pushed["peers"][0]["hash"], "x");
  EXPECT_TRUE(pushed["tag_colors"].is_string());
}

TEST_P(AbModels, AnEmptyLegacyBookIsABookThatSyncsAndCaches) {
  set_state({{"legacy_404", true}, {"legacy", nullptr}});
  log_in();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  EXPECT_TRUE(books->current().initialized) << "\"null\" is an empty book";
  settle();
  EXPECT_FALSE(core_file("ab_cache.json").empty());
}

TEST_P(AbModels, PerEntryEditsSendOneRequestEach) {
  set_state({{"personal_guid", "pg"},
             {"books", {{"pg", {{"peers", peers_json(1, "p")}, {"tags", json::array({{{"name", "work"}, {"color", 1}}})}}}}}});
  log_in();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  clear_received();
  // Adding: a peer already in the book is skipped; the personal book takes no shared password.
  auto added = run(books->addPeersTo(
      {json::parse(R"({"id":"p0"})"), json::parse(R"({"id":"n1","password":"secret","hash":"hh","tags":[]})")},
      "My address book"));
  EXPECT_FALSE(added) << added.value_or("");
  auto adds = requests_to("/api/ab/peer/add/");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["json"]["id"], "n1");
  EXPECT_FALSE(adds[0]["json"].contains("password"));
  EXPECT_EQ(adds[0]["json"]["hash"], "hh");
  EXPECT_EQ(books->current().peers.get().size(), 2u) << "the quiet re-pull brought the server's state";

  // A rename onto a known tag is refused before any request.
  clear_received();
  EXPECT_FALSE(run(books->renameTag("x", "work")));
  EXPECT_EQ(notices.back(), "Tag work already exists");
  EXPECT_TRUE(requests_to("/api/ab/tag/").empty());

  struct Case {
    json injection;
    bool ok;
    std::string notice;
  };
  const Case cases[] = {
      {json(), true, ""},
      {{{"path", "/api/ab/peer/update/pg"}, {"status", 200}, {"body", "{}"}}, false, "{}"},
      {{{"path", "/api/ab/peer/update/pg"}, {"status", 500}, {"body", ""}}, false, "HTTP 500"},
      {{{"path", "/api/ab/peer/update/pg"}, {"status", 200}, {"body", R"({"error":"read only"})"}}, false, "read only"},
  };
  for (const Case& c : cases) {
    if (!c.injection.is_null()) inject(c.injection);
    notices.clear();
    EXPECT_EQ(run(books->changeNote("p0", "hello")), c.ok) << c.injection.dump();
    if (!c.ok) {
      ASSERT_EQ(notices.size(), 1u) << c.injection.dump();
      EXPECT_EQ(notices[0], c.notice);
    }
  }
  // The shared password belongs to shared books only; a hash for an unknown peer needs no request.
  clear_received();
  EXPECT_FALSE(run(books->changeSharedPassword("My address book", "p0", "pw")));
  EXPECT_TRUE(run(books->changePersonalHashPassword("nobody", "h")));
  EXPECT_TRUE(requests_to("/api/ab/peer/update/").empty());
  EXPECT_TRUE(run(books->deletePeers({"p0"})));
  auto deletes = requests_to("/api/ab/peer/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["method"], "DELETE");
  EXPECT_EQ(deletes[0]["json"], json::array({"p0"}));
}

TEST_P(AbModels, AnExpiredLoginLogsOutAndDeletesBothCaches) {
  set_state({{"personal_guid", "pg"}, {"books", {{"pg", {{"peers", peers_json(1, "p")}, {"tags", json::array()}}}}}});
  log_in();
  run(user->refreshCurrentUser());
  settle();
  ASSERT_FALSE(core_file("ab_cache.json").empty());
  ASSERT_FALSE(core_file("group_cache.json").empty());
  inject({{"path", "/api/ab/peers"}, {"status", 401}, {"body", R"({"error":"Unauthorized"})"}});
  run(books->pullAb(ForcePullAb::current));
  settle();
  EXPECT_EQ(impl->mainGetLocalOption("access_token").value_or("?"), "");
  EXPECT_TRUE(books->addressBookNames().empty());
  EXPECT_TRUE(core_file("ab_cache.json").empty());
  EXPECT_TRUE(core_file("group_cache.json").empty());
}

TEST_P(AbModels, SwitchesAreLocalOptionsOnExactlyWhenY) {
  struct Case {
    bool on;
    bool custom_client;
    std::string stored;
  };
  for (const Case& c : {Case{true, false, "Y"}, Case{false, false, ""}, Case{false, true, "N"}, Case{true, true, "Y"}}) {
    run(books->setShouldAsync(c.on, c.custom_client));
    EXPECT_EQ(impl->mainGetLocalOption("sync-ab-with-recent-sessions").value_or("?"), c.stored);
    EXPECT_EQ(books->shouldSyncAb(), c.on);
    EXPECT_TRUE(books->syncAllFromRecent) << "the next sync reads all recent sessions";
  }
  auto set = impl->mainSetLocalOption("sync-ab-tags", "y");
  ASSERT_TRUE(await(set));
  EXPECT_FALSE(books->shouldSortTags()) << "only \"Y\" switches on";
  // The tag switches' fields start from their options.
  for (const auto& [sort, filter] : {std::pair{"Y", ""}, std::pair{"y", "Y"}, std::pair{"N", "N"}}) {
    auto set_sort = impl->mainSetLocalOption("sync-ab-tags", sort);
    ASSERT_TRUE(await(set_sort));
    auto set_filter = impl->mainSetLocalOption("filter-ab-by-intersection", filter);
    ASSERT_TRUE(await(set_filter));
    AbModel fresh(env, *user, groups.get());
    EXPECT_EQ(fresh.sortTags.get(), std::string(sort) == "Y") << sort;
    EXPECT_EQ(fresh.filterByIntersection.get(), std::string(filter) == "Y") << filter;
  }
  // A failed list pull's text goes with clearPullErrors.
  set_state({{"personal_guid", "pg"}});
  log_in();
  inject({{"path", "/api/ab/personal"}, {"status", 500}, {"body", "down"}});
  run(books->pullAb(ForcePullAb::listAndCurrent));
  EXPECT_EQ(books->listPullError.get(), "[pull_ab_failed_tip]: [HTTP 500, down]");
  books->clearPullErrors();
  EXPECT_EQ(books->listPullError.get(), "");
}

TEST_P(AbModels, TheTimerBringsThePersonalBookUpToDateFromRecentSessions) {
  json book = peers_json(3, "p");
  book[1]["username"] = "ada";
  book[1]["hostname"] = "old-host";
  book[2]["same_server"] = true;
  set_state({{"personal_guid", "pg"}, {"books", {{"pg", {{"peers", book}, {"tags", json::array({{{"name", "work"}, {"color", 1}}})}}}}}});
  log_in();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  ASSERT_TRUE(books->listInitialized);
  ASSERT_TRUE(books->current().initialized);
  recent_session("p0", {{"username", "bob"}, {"hostname", "lab"}, {"platform", "Linux"}});
  recent_session("p1", {{"username", "ada"}, {"hostname", "new-host"}, {"platform", ""}});
  recent_session("p2", {{"username", "eve"}, {"hostname", "h2"}, {"platform", "Windows"}});
  recent_session("stranger", {{"username", "x"}, {"hostname", "y"}, {"platform", "Linux"}});
  clear_received();

  // With the option off the timer's ticks send nothing.
  sync_option(false);
  books->startSyncTimer();
  pass(3500);
  EXPECT_TRUE(requests_to("/api/ab/peer/update/").empty());
  EXPECT_TRUE(books->syncAllFromRecent) << "nothing read the recent sessions yet";

  // On: the next acting tick reads every recent session and sends only what differs, in the book's order. A peer
  // of the same server keeps what its server says of it; a peer not in the book is not added.
  sync_option(true);
  pass(3000);
  ASSERT_TRUE(wait_until([&] { return books->current().peers.get()[1].hostname == "new-host"; }))
      << "the sync did not end";
  auto updates = requests_to("/api/ab/peer/update/");
  ASSERT_EQ(updates.size(), 2u) << received().dump();
  EXPECT_EQ(updates[0]["method"], "PUT");
  EXPECT_EQ(updates[0]["path"], "/api/ab/peer/update/pg");
  EXPECT_EQ(updates[0]["order"], json::array({"username", "hostname", "platform", "id"}));
  EXPECT_EQ(updates[0]["json"], json::parse(R"({"username":"bob","hostname":"lab","platform":"Linux","id":"p0"})"));
  EXPECT_EQ(updates[1]["order"], json::array({"hostname", "id"}));
  EXPECT_EQ(updates[1]["json"]["hostname"], "new-host");
  EXPECT_FALSE(books->syncAllFromRecent);
  EXPECT_EQ(books->current().peers.get()[0].hostname, "lab") << "the book's peer was brought up to date";

  // Later ticks read only newly stored peers: none, so nothing more is sent.
  clear_received();
  pass(3500);
  run(books->syncFromRecentNow());
  EXPECT_TRUE(requests_to("/api/ab/peer/update/").empty());
}

TEST_P(AbModels, TheLegacyBookTakesNewRecentSessionsAndDeletedOnesComeBackWithANotice) {
  const std::string document =
      json({{"tags", json::array()}, {"peers", json::array({{{"id", "1"}, {"hash", "x"}, {"hostname", "old"}}})}}).dump();
  set_state({{"legacy_404", true}, {"legacy", {{"data", document}, {"licensed_devices", 3}}}});
  log_in();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  ASSERT_TRUE(books->usesLegacyAb.get());
  recent_session("1", {{"username", "ada"}, {"hostname", "new"}, {"platform", "Linux"}});
  recent_session("2", {{"username", "bob"}, {"hostname", "b"}, {"platform", "Mac OS"}});
  recent_session("3", {{"username", "eve"}, {"hostname", "e"}, {"platform", "Windows"}});
  recent_session("4", {{"username", "joe"}, {"hostname", "j"}, {"platform", "Linux"}});
  sync_option(true);
  clear_received();
  run(books->syncFromRecentNow());
  auto pushes = requests_to("/api/ab");
  ASSERT_EQ(pushes.size(), 1u) << "one push of the whole book";
  json pushed = json::parse(pushes[0]["json"]["data"].get<std::string>());
  std::vector<std::string> ids;
  for (const auto& p : pushed["peers"]) ids.push_back(p["id"]);
  // The new ones join in the order of the recent sessions (last used first) while the licence leaves room.
  auto listed = impl->mainLoadRecentPeersForAb("[]");
  std::vector<std::string> expected{"1"};
  for (const auto& record : json::parse(await(listed).value_or("[]"))) {
    if (record["id"] != "1" && expected.size() < 3) expected.push_back(record["id"]);
  }
  EXPECT_EQ(ids, expected) << "the licence leaves room for two of the three new";
  EXPECT_EQ(pushed["peers"][0]["hostname"], "new");
  EXPECT_EQ(pushed["peers"][0]["hash"], "x");
  EXPECT_TRUE(notices.empty()) << "the sync pushes without notices";
  clear_received();
  run(books->syncFromRecentNow());
  EXPECT_TRUE(requests_to("/api/ab").empty()) << "nothing new, nothing pushed";

  // Deleting a peer that is still a recent session: 2 s later one notice, and the next sync reads every recent
  // session; with the option off, or for a peer the core no longer keeps, nothing is said.
  struct Case {
    bool sync_on;
    bool forget_first;
    bool notice;
  };
  for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    const std::string id = books->current().peers.get().back().id;
    if (c.forget_first) {
      auto removed = impl->mainRemovePeer(id);
      ASSERT_TRUE(await(removed));
    }
    sync_option(c.sync_on);
    toasts.clear();
    books->syncAllFromRecent = false;
    const runtime::TimePoint before = scheduler.now();
    EXPECT_TRUE(run(books->deletePeers({"nobody", id})));
    const runtime::TimePoint after = scheduler.now();
    ASSERT_LT(after - before, std::chrono::milliseconds(1900)) << "the deletion took too long to tell early from late";
    advance_to(before + std::chrono::milliseconds(1900));
    const auto tips = [&] { return std::count(toasts.begin(), toasts.end(), "[synced_peer_readded_tip]"); };
    EXPECT_EQ(tips(), 0) << "too early";
    advance_to(after + std::chrono::milliseconds(2100));
    EXPECT_EQ(tips(), c.notice ? 1 : 0) << c.sync_on << c.forget_first;
    EXPECT_EQ(books->syncAllFromRecent, c.notice);
  }
}

TEST_P(AbModels, AddingNamesTheMissingBookOrTheKnownIdAndKeepsOnlyKnownTags) {
  set_state({{"personal_guid", "pg"},
             {"books", {{"pg", {{"peers", peers_json(1, "p")}, {"tags", json::array({{{"name", "work"}, {"color", 1}}})}}}}}});
  log_in();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  clear_received();
  EXPECT_EQ(run(books->addPeersTo({json::parse(R"({"id":"n"})")}, "Nope")), "no such addressbook: Nope");
  EXPECT_EQ(run(books->addIdToCurrent("p0", "", "", {}, "")), "p0 already exists in address book My address book");
  EXPECT_TRUE(requests_to("/api/ab/peer/add/").empty());
  books->syncAllFromRecent = false;
  EXPECT_FALSE(run(books->addIdToCurrent("n2", "alias", "", {"work", "gone"}, "a note")));
  EXPECT_TRUE(books->syncAllFromRecent);
  auto adds = requests_to("/api/ab/peer/add/");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["order"], json::array({"id", "alias", "tags", "note"})) << "the tags keep their place";
  EXPECT_EQ(adds[0]["json"]["tags"], json::array({"work"}));
}

// A card menu's book facts over the server's books: the personal book (writable, with tags), a shared read-only
// book (no edits, no dividers, "Add to address book" while another writable book exists and the tab is current)
// and a shared read/write one (the shared password instead of Forget Password); the dialogs' view of the model
// adding a peer to a book through the server.
TEST_P(AbModels, CardMenuFactsFollowTheCurrentBooksRights) {
  set_state({{"personal_guid", "pg"},
             {"shared_profiles", json::array({{{"guid", "ro"}, {"name", "Viewers"}, {"owner", "bob"}, {"rule", 1}},
                                              {{"guid", "rw"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 2}}})},
             {"books", {{"pg", {{"peers", peers_json(1, "p")}, {"tags", json::array({{{"name", "work"}, {"color", 1}}})}}},
                        {"ro", {{"peers", peers_json(1, "p")}, {"tags", json::array()}}},
                        {"rw", {{"peers", json::array({{{"id", "q0"}, {"password", "x"}}})}, {"tags", json::array()}}}}}});
  log_in();
  run(books->pullAb(ForcePullAb::listAndCurrent));
  common::rvks::Peer peer;
  peer.id = "p0";
  peer.hash = "h0";  // as the personal book holds it
  peer.platform = "Linux";
  using A = PeerMenuAction;
  auto tail = [&](bool onAbTab) {
    PeerMenuFacts facts;
    readBookMenuFacts(*books, peer.id, onAbTab, facts);
    std::vector<A> out;
    const auto menu = peerCardMenu(PeerTabIndex::ab, peer, facts, {});
    for (std::size_t i = 6; i < menu.size(); ++i) out.push_back(menu[i].action);
    return std::make_pair(out, facts);
  };
  auto [personal, personal_facts] = tail(true);
  EXPECT_EQ(personal, (std::vector<A>{A::divider, A::rename, A::forgetPassword, A::editTag, A::editNote, A::addToBook, A::existIn,
                                      A::divider, A::remove}));
  EXPECT_EQ(personal_facts.existIn, (std::vector<std::string>{"My address book"})) << "the books read so far";
  run(books->setCurrentName("Viewers"));
  auto [read_only, read_only_facts] = tail(true);
  EXPECT_EQ(read_only, (std::vector<A>{A::addToBook, A::existIn})) << "read-only";
  EXPECT_EQ(read_only_facts.existIn, (std::vector<std::string>{"My address book", "Viewers"}));
  EXPECT_EQ(tail(false).first, (std::vector<A>{A::existIn})) << "not on the address-book tab";
  run(books->setCurrentName("Team"));
  EXPECT_EQ(tail(true).first, (std::vector<A>{A::divider, A::rename, A::sharedPassword, A::editNote, A::addToBook,
                                              A::existIn, A::divider, A::remove}));

  AbDialogAccess access(*books, [](const std::string& key) { return "<" + key + ">"; }, [] { return true; });
  EXPECT_EQ(access.translatedName("My address book"), "<My address book>");
  EXPECT_EQ(access.translatedName("Team"), "Team") << "shared books are named by their owners";
  clear_received();
  EXPECT_EQ(run(access.addPeersTo({json::parse(R"({"id":"n1","alias":"A"})")}, "Team")), std::nullopt);
  const auto adds = requests_to("/api/ab/peer/add/");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["json"]["id"], "n1");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, AbModels, ::testing::Values(true, false),
                         [](const auto& road) { return road.param ? "ThroughTheCore" : "UiClient"; });

}  // namespace
}  // namespace velmora::ui::models
