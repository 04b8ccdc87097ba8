// The connection manager's family of the stand-in core: clients that connect (simulated through the backdoor), the
// list the window reads (its JSON checked by Python), the user's answers, permissions and the end of a client.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

// Subscribes to the "cm" stream before a test adds its first client, so events holds what was
// announced, in arrival order, while clients() fetches the current list anew. Tests compare the
// two: an event says what changed, the list says what remains.
class CmFamily : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    stream = impl->startGlobalEventStream("cm");
    stream.listen([this](std::string text) { events.push_back(json::parse(text)); });
    settle();
  }
  // The assertion leaves only this helper: a refused client marks the test failed, but the test
  // body goes on. Settling comes last because events is filled by the listener, not by the call's
  // return.
  void add(const json& client) {
    ASSERT_TRUE(backdoor->parlane_test_add_cm_client(client.dump().c_str()));
    settle();
  }
  // A failed call yields a null json. Its size is 0, and indexing it with [0] gives another null,
  // so the callers' comparisons fail instead of crashing.
  json clients() {
    auto state = impl->cmGetClientsState();
    auto text = await(state);
    EXPECT_TRUE(text);
    return text ? json::parse(*text) : json();
  }
  // Takes the count the caller believes in. With one client listed, check(1) gives nullopt and
  // check(0) gives "1"; a failed call gives "<failed>", so it cannot pass for an unchanged count.
  std::optional<std::string> check(std::size_t length) {
    auto checked = impl->cmCheckClientsLength(length);
    auto answer = await(checked);
    EXPECT_TRUE(answer);
    return answer ? *answer : std::optional<std::string>("<failed>");
  }

  CoreStream<std::string> stream;
  std::vector<json> events;
};

TEST_F(CmFamily, ArrivingClientsAreAnnouncedAndListedWithEveryField) {
  add({{"id", 7}, {"name", "ada"}, {"peer_id", "123456789"}, {"keyboard", true}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "add_connection");
  EXPECT_EQ(json::parse(events[0]["client"].get<std::string>())["id"], 7) << "the record travels as its JSON text";
  // A second JSON parser reads the list. The sorted keys are compared as a whole, so a field added
  // to the record or dropped from it fails here; repr makes the empty port_forward visible as ''.
  auto read = velmora::testing::run_python(
      "import json,sys\nc=json.loads(sys.stdin.read())\nassert isinstance(c,list) and len(c)==1\n"
      "print(sorted(c[0].keys()))\nprint(c[0]['id'], c[0]['keyboard'], c[0]['authorized'], repr(c[0]['port_forward']))",
      {}, clients().dump());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out,
            "['audio', 'authorized', 'avatar', 'block_input', 'clipboard', 'disconnected', 'file', 'from_switch', "
            "'id', 'in_voice_call', 'incoming_voice_call', 'is_file_transfer', 'is_terminal', 'is_view_camera', "
            "'keyboard', 'name', 'peer_id', 'port_forward', 'privacy_mode', 'recording', 'restart']\n7 True False ''\n");
  EXPECT_FALSE(check(1).has_value()) << "the same count: no answer";
  EXPECT_EQ(check(0), std::optional<std::string>("1"));
  // A record without an id is refused.
  EXPECT_FALSE(backdoor->parlane_test_add_cm_client(R"({"name":"no id"})"));
}

TEST_F(CmFamily, AnswersPermissionsAndTheEndOfAClient) {
  add({{"id", 1}, {"name", "accepted"}});
  add({{"id", 2}, {"name", "refused"}});
  auto accept = impl->cmLoginRes(1, true);
  ASSERT_TRUE(await(accept));
  auto refuse = impl->cmLoginRes(2, false);
  ASSERT_TRUE(await(refuse));
  auto privacy = impl->cmSwitchPermission(1, "privacy_mode", true);
  ASSERT_TRUE(await(privacy));
  auto bogus = impl->cmSwitchPermission(1, "everything", true);
  EXPECT_FALSE(await(bogus));
  // Two clients were added and the refused one has left the list, so index 0 is client 1. The
  // unknown permission name failed without disturbing the privacy_mode set before it.
  json list = clients();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["authorized"], true);
  EXPECT_EQ(list[0]["privacy_mode"], true);

  auto early = impl->cmRemoveDisconnectedConnection(1);
  EXPECT_FALSE(await(early)) << "a connected client is not removed";
  auto close = impl->cmCloseConnection(1);
  ASSERT_TRUE(await(close));
  settle();
  // The whole object is compared, so an extra field would fail too. The id and the close flag
  // travel as strings, not as a number and a boolean.
  EXPECT_EQ(events.back(), (json{{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}}));
  EXPECT_EQ(clients()[0]["disconnected"], true);
  auto remove = impl->cmRemoveDisconnectedConnection(1);
  ASSERT_TRUE(await(remove));
  auto length = impl->cmGetClientsLength();
  auto count = await(length);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  auto unknown = impl->cmCloseConnection(99);
  auto missing = await(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "CLIENT_NOT_FOUND");
}

TEST_F(CmFamily, TheHiddenWindowSettingAndTheClickTimesAnswerFromTheCore) {
  auto config = [this](const std::string& name) {
    auto asked = impl->cmGetConfig(name);
    auto answer = await(asked);
    EXPECT_TRUE(answer) << name;
    return answer ? *answer : std::string("<failed>");
  };
  EXPECT_EQ(config("hide_cm"), "false");
  // The option is written as "hide-cm" with "Y" but read back as "hide_cm" with "true".
  auto hide = impl->mainSetOption("hide-cm", "Y");
  ASSERT_TRUE(await(hide));
  EXPECT_EQ(config("hide_cm"), "true");
  EXPECT_EQ(config("no_such_setting"), "") << "an unknown name is not \"true\"";

  add({{"id", 4}});
  auto check = impl->cmCheckClickTime(4);
  ASSERT_TRUE(await(check));
  auto click = impl->cmGetClickTime();
  auto time = await(click);
  ASSERT_TRUE(time);
  EXPECT_EQ(*time, 0.0) << "no remote click was ever made through the stand-in";
  // A failed call counts as true here, so it fails the expectation instead of passing as "cannot
  // elevate".
  EXPECT_FALSE(impl->cmCanElevate().value_or(true)) << "the stand-in runs no portable service";
  auto elevate = impl->cmElevatePortable(4);
  auto elevated = await(elevate);
  ASSERT_FALSE(elevated);
  EXPECT_EQ(elevated.error().code, "NOT_SUPPORTED");
  auto back = impl->cmSwitchBack(4);
  auto switched = await(back);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().code, "NOT_SWITCHED");
}

TEST_F(CmFamily, TheBackdoorPlaysTheRemoteSide) {
  add({{"id", 5}, {"name", "eve"}, {"peer_id", "777"}});
  // Drops the add_connection posted by add(); the first case below expects an event of that same
  // name and must not be satisfied by the old one.
  events.clear();
  auto cm = [this](const json& command) {
    const bool done = backdoor->parlane_test_cm(command.dump().c_str());
    settle();
    return done;
  };
  // Each command changes the record as a real connection would and posts what the window reads.
  struct Case {
    json command;
    const char* event;
    const char* field;
  };
  // The cases run in order on the same client 5. Accepting posts add_connection a second time, now
  // with authorized set, and disconnect stands last because the check after the loop reads its
  // event.
  const std::vector<Case> cases = {
      {{{"accept", 5}}, "add_connection", "authorized"},
      {{{"voice_request", 5}}, "update_voice_call_state", "incoming_voice_call"},
      {{{"disconnect", 5}}, "on_client_remove", "disconnected"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cm(c.command)) << c.command.dump();
    ASSERT_FALSE(events.empty()) << c.command.dump();
    EXPECT_EQ(events.back()["name"], c.event);
    EXPECT_EQ(clients()[0][c.field], true) << c.field;
  }
  EXPECT_EQ(events.back()["close"], "false") << "a disconnected client stays listed";

  ASSERT_TRUE(cm({{"chat", {{"id", 5}, {"text", "<b>hi</b>"}}}}));
  EXPECT_EQ(events.back(), (json{{"name", "chat_server_mode"}, {"id", "5"}, {"text", "<b>hi</b>"}}));
  auto send = impl->cmSendChat(5, "back");
  ASSERT_TRUE(await(send));
  // Only the window's own message is listed; the remote side's "<b>hi</b>" is not among the sent
  // chats.
  EXPECT_EQ(backdoor->take_json(backdoor->parlane_test_cm_sent_chats(5)), json::array({"back"}));
  EXPECT_EQ(clients()[0].size(), 21u) << "the chats sent stay out of the record";

  // The remote side's input now: the click guard's time is within a second of this clock.
  ASSERT_TRUE(cm({{"remote_input_now", true}}));
  auto click = impl->cmGetClickTime();
  auto time = await(click);
  ASSERT_TRUE(time);
  // Taken after the answer has arrived, so the difference cannot be negative on a steady clock: an
  // input stamped 5000 ms and read at 5040 ms gives 40.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(now - *time, 1000.0);
  EXPECT_GE(now - *time, 0.0);

  ASSERT_TRUE(cm({{"can_elevate", true}}));
  EXPECT_TRUE(impl->cmCanElevate().value_or(false));
  ASSERT_TRUE(cm({{"hide_cm", true}}));
  auto config = impl->cmGetConfig("hide_cm");
  auto hidden = await(config);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, "true");

  ASSERT_TRUE(cm({{"remove", 5}}));
  // Here close is "true" because the record is gone from the list, where the disconnect above gave
  // "false" and kept it.
  EXPECT_EQ(events.back(), (json{{"name", "on_client_remove"}, {"id", "5"}, {"close", "true"}}));
  EXPECT_TRUE(clients().empty());

  // What it cannot do says so.
  for (const char* bad : {R"({"accept":5})", R"({"accept":"5"})", R"({"hide_cm":"yes"})", R"({"chat":{"id":5}})",
                          R"({"fly":1})", R"({"accept":1,"remove":1})", "not json"}) {
    // The first command is well formed and fails only because client 5 was removed above, so this
    // loop has to follow the removal. The others fail by their form: an id or flag of the wrong
    // type, a chat without text, an unknown command, two commands in one object, and text that is
    // not JSON.
    EXPECT_FALSE(backdoor->parlane_test_cm(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
