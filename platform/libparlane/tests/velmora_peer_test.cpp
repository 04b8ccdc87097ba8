// The loopback peer as a product Mac, driven through the bridge as a session window drives it: screens added,
// enabled and closed change the display list it posts and the index its answer names, workspaces move only when
// the peer is set to follow, a silent peer answers nothing, and dropped files arrive in the remote folder with their
// bytes (SHA-256 by Python's hashlib) while "velmora-file-progress" lists the drop with a rising sequence. What
// the peer cannot carry out is answered with an error. Answers are read by Python's json.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const json kMacFlags = {{"velmora_display_management", 1}, {"velmora_virtual_display", 1},
                        {"velmora_workspace", 1},           {"velmora_native_drop", 1}};

class VelmoraPeer : public CoreFixture {
 protected:
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    CoreFixture::SetUp();
    ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, false, "", false, "", false, {}));
    stream = impl->sessionStart(sid, "123456789");
    stream.listen([this](EventToUI item) {
      if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
        json parsed = json::parse(event->text, nullptr, false);
        if (parsed.is_object()) events.push_back(parsed);
      }
    });
    settle();
  }
  void TearDown() override {
    stream.close();
    CoreFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  void make_peer(const json& command) {
    ASSERT_TRUE(backdoor->parlane_test_velmora_peer(sid.text().c_str(), command.dump().c_str()));
    settle();
  }
  // Sends one request and returns the events it caused.
  std::vector<json> send(const std::string& key, const json& request) {
    events.clear();
    auto sent = impl->sessionSetCommon(sid, key, request.dump());
    EXPECT_TRUE(await(sent));
    settle();
    return events;
  }
  // The "value" of the one event of that name, as Python's json reads it; null when there is none.
  static json answer_of(const std::vector<json>& got, const std::string& name) {
    json found;
    int count = 0;
    for (const json& e : got) {
      if (e.value("name", "") != name) continue;
      ++count;
      auto python = velmora::testing::run_python(
          "import json, sys\nprint(json.dumps(json.loads(sys.stdin.read())))\n", {}, e["value"].get<std::string>());
      EXPECT_EQ(python.exit_code, 0) << python.err;
      found = json::parse(python.out);
    }
    EXPECT_LE(count, 1) << name;
    return found;
  }
  static json displays_of(const std::vector<json>& got) {
    for (const json& e : got) {
      if (e.value("name", "") == "sync_peer_info") return json::parse(e["displays"].get<std::string>());
    }
    return json();
  }
  static json owned_of(const std::vector<json>& got) {
    for (const json& e : got) {
      if (e.value("name", "") == "sync_platform_additions") {
        return json::parse(e["platform_additions"].get<std::string>())["velmora_owned_displays"];
      }
    }
    return json();
  }

  velmora::testing::TempDir remote;
  const SessionId sid{"5d0c2b7e-4f1a-4c3b-9e2d-7a8b6c5d4e3f"};
  CoreStream<EventToUI> stream;
  std::vector<json> events;
};

TEST_F(VelmoraPeer, ScreensAreAddedEnabledAndClosedInThePostedListAndTheAnswerNamesTheScreenToShow) {
  make_peer({{"additions", kMacFlags}, {"displays", json::array({{{"width", 1920}, {"height", 1080}}})}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["platform"], "Mac OS");

  auto got = send("velmora-display", {{"action", "create"}, {"request_id", "r1"}, {"width", 2048}, {"height", 1152}});
  json reply = answer_of(got, "velmora_display");
  EXPECT_EQ(reply, json({{"request_id", "r1"}, {"success", true}, {"display", 1}, {"width", 2048}, {"height", 1152}}));
  json displays = displays_of(got);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1]["x"], 1920);
  const json added_id = displays[1]["velmora_display_id"];
  EXPECT_EQ(owned_of(got), json::array({added_id}));

  struct Case {
    const char* what;
    json request;
    bool success;
    json display;  // the index answered, when successful
    std::size_t screens;
  };
  const std::vector<Case> cases = {
      {"a size the peer cannot add", {{"action", "enable"}, {"request_id", "r2"}, {"width", 1000}, {"height", 1000}},
       false, nullptr, 2},
      {"2048 x 1152 without its flag", {{"action", "enable"}, {"request_id", "r3"}, {"width", 2048}, {"height", 1152}},
       false, nullptr, 2},
      {"a size that can be added", {{"action", "enable"}, {"request_id", "r4"}, {"width", 2560}, {"height", 1440}},
       true, 2, 3},
      {"the same size again shows the screen added", {{"action", "enable"}, {"request_id", "r5"}, {"width", 2560},
       {"height", 1440}}, true, 2, 3},
      {"closing a screen the product did not add", {{"action", "remove"}, {"request_id", "r6"}, {"display",
       displays[0]["velmora_display_id"]}}, false, nullptr, 3},
      {"closing an added screen", {{"action", "remove"}, {"request_id", "r7"}, {"display", added_id}}, true, 0, 2},
      {"an unknown action", {{"action", "explode"}, {"request_id", "r8"}}, false, nullptr, 2},
  };
  std::size_t screens = 2;
  for (const Case& c : cases) {
    got = send("velmora-display", c.request);
    reply = answer_of(got, "velmora_display");
    EXPECT_EQ(reply["request_id"], c.request["request_id"]) << c.what;
    EXPECT_EQ(reply["success"], c.success) << c.what;
    if (c.success) {
      EXPECT_EQ(reply["display"], c.display) << c.what;
    } else {
      EXPECT_FALSE(reply["error"].get<std::string>().empty()) << c.what;
    }
    if (!displays_of(got).is_null()) screens = displays_of(got).size();
    EXPECT_EQ(screens, c.screens) << c.what;
  }

  // A withdrawal is answered by nothing; a silent peer answers no request at all.
  EXPECT_TRUE(send("velmora-display", {{"action", "cancel"}, {"request_id", "r1"}}).empty());
  make_peer({{"display_replies", "silent"}});
  EXPECT_TRUE(send("velmora-display", {{"action", "create"}, {"request_id", "r9"}, {"width", 2048}, {"height", 1152}})
                  .empty());
}

TEST_F(VelmoraPeer, WorkspacesMoveFromTheExpectedOneOnlyWhenThePeerFollows) {
  make_peer({{"additions", kMacFlags}});
  auto ask = [this](const char* action, const json& expected) {
    json request = {{"action", action}, {"request_id", std::string("w-") + action}, {"display", 0}};
    if (!expected.is_null()) request["expected"] = expected;
    return answer_of(send("velmora-workspace", request), "velmora_workspace");
  };
  json state = ask("query", nullptr);
  EXPECT_EQ(state["supported"], true);
  EXPECT_EQ(state["can_left"], false);
  EXPECT_EQ(state["can_right"], true);
  EXPECT_EQ(state["display"], 0);
  const json first = state["token"];
  struct Case {
    const char* what;
    const char* mode;
    const char* action;
    bool from_current;  // "expected" names the token shown now
    int moved;          // -1 previous, 0 stays, 1 next
  };
  const std::vector<Case> cases = {
      {"next from the first", "move", "next", true, 1},
      {"next from a token no longer shown", "move", "next", false, 0},
      {"previous", "move", "previous", true, -1},
      {"previous from the first stays", "move", "previous", true, 0},
      {"a peer that does not follow", "stay", "next", true, 0},
  };
  std::vector<json> tokens = {first};
  int at = 0;
  for (const Case& c : cases) {
    make_peer({{"workspace_moves", c.mode}});
    const json now = ask("query", nullptr)["token"];
    const json reply = ask(c.action, c.from_current ? now : json("stale"));
    at += c.moved;
    EXPECT_EQ(reply["supported"], true) << c.what;
    if (c.moved == 0) {
      EXPECT_EQ(reply["token"], now) << c.what;
    } else {
      EXPECT_NE(reply["token"], now) << c.what;
    }
    EXPECT_EQ(reply["can_left"], at > 0) << c.what;
  }
  json bad = answer_of(send("velmora-workspace", {{"action", "query"}, {"request_id", "w9"}, {"display", 4}}),
                       "velmora_workspace");
  EXPECT_EQ(bad["supported"], false);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  make_peer({{"workspace_moves", "silent"}});
  EXPECT_TRUE(send("velmora-workspace", {{"action", "query"}, {"request_id", "w10"}, {"display", 0}}).empty());
}

TEST_F(VelmoraPeer, DroppedFilesArriveWithTheirBytesAndTheDropIsListedUntilAccepted) {
  make_peer({{"additions", kMacFlags}});
  velmora::testing::TempDir local;
  const fs::path one = local.path() / "notes.txt";
  const fs::path folder = local.path() / "photos";
  fs::create_directories(folder / "inner");
  std::ofstream(one, std::ios::binary) << "dropped onto the remote screen\n";
  std::ofstream(folder / "inner" / "a.bin", std::ios::binary) << std::string(300000, '\x7f');
  std::ofstream(remote.path() / "notes.txt", std::ios::binary) << "already there";  // is not overwritten

  events.clear();
  const json request = {{"action", "drop"}, {"job", 41},       {"paths", {one.string(), folder.string()}},
                        {"display", 0},     {"x", 10},         {"y", 20},
                        {"width", 1280},    {"height", 720}};
  auto sent = impl->sessionSetCommon(sid, "velmora-drop", request.dump());
  ASSERT_TRUE(await(sent));
  // The copy runs on the core's workers: wait for its last phase (the test's own bound, not a timing).
  std::vector<std::string> phases;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (phases.empty() || (phases.back() != "accepted" && phases.back() != "failed"))) {
    settle();
    phases.clear();
    for (const json& e : events) {
      if (e.value("name", "") == "velmora_drop") phases.push_back(json::parse(e["value"].get<std::string>())["phase"]);
    }
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases[1], "transferring");
  EXPECT_EQ(phases.back(), "accepted");
  std::vector<json> last_event;
  for (const json& e : events) {
    if (e.value("name", "") == "velmora_drop") last_event = {e};
  }
  const json accepted = answer_of(last_event, "velmora_drop");
  EXPECT_EQ(accepted["job"], 41);
  EXPECT_EQ(accepted["done"], accepted["total"]);

  auto python = velmora::testing::run_python(
      "import hashlib, sys\n"
      "def h(p):\n    return hashlib.sha256(open(p, 'rb').read()).hexdigest()\n"
      "l, r = sys.argv[1], sys.argv[2]\n"
      "print(h(l + '/notes.txt') == h(r + '/notes 2.txt'), h(l + '/photos/inner/a.bin') == h(r + "
      "'/photos/inner/a.bin'), open(r + '/notes.txt').read())\n",
      {local.path().string(), remote.path().string()});
  EXPECT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "True True already there\n");

  auto listed = impl->mainGetCommon("velmora-file-progress");
  auto text = await(listed);
  ASSERT_TRUE(text);
  const json records = json::parse(*text);
  ASSERT_TRUE(records.is_array());
  ASSERT_FALSE(records.empty());
  const json& drop = records[0];
  EXPECT_EQ(drop["owner"], "core");
  EXPECT_EQ(drop["phase"], "accepted");
  EXPECT_EQ(drop["name"], "2 个项目");
  EXPECT_EQ(drop["total"], 300000 + 31);
  EXPECT_EQ(drop["done"], drop["total"]);
  EXPECT_GE(drop["sequence"].get<int64_t>(), static_cast<int64_t>(phases.size()));

  // A finished drop cannot be cancelled, and the result says so.
  auto cancel = impl->mainSetCommon("velmora-file-progress-cancel", json{{"key", drop["key"]}, {"owner", "core"}}.dump());
  ASSERT_TRUE(await(cancel));
  EXPECT_EQ(impl->mainGetCommonSync("velmora-setting-result").value_or(""), "传输任务无法取消");

  // Requests the peer cannot carry out.
  for (const json& bad : {json{{"action", "drop"}, {"job", 42}, {"paths", json::array()}, {"display", 0}},
                          json{{"action", "drop"}, {"job", 43}, {"paths", {one.string()}}, {"display", 5}},
                          json{{"action", "drop"}, {"job", 44}, {"paths", {"relative/name"}}, {"display", 0}}}) {
    events.clear();
    auto refused = impl->sessionSetCommon(sid, "velmora-drop", bad.dump());
    ASSERT_TRUE(await(refused));
    settle();
    const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline2 && last != "error" && last != "failed") {
      settle();
      for (const json& e : events) {
        if (e.value("name", "") == "velmora_drop") last = json::parse(e["value"].get<std::string>())["phase"];
      }
    }
    EXPECT_TRUE(last == "error" || last == "failed") << bad.dump() << " " << last;
  }
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
