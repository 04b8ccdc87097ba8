// The controlled side's model: the client record as the core writes it (read and written back, its keys read by
// Python's json), the core's connection events taken through the session dispatcher, and the 500 ms poll in the
// connection manager's window against the stand-in core: the length check that reloads the list, the window shown
// and hidden by it and closed on the 13th empty tick, and the password board read from the core's options.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/cm_client.hpp"
#include "velmora/ui/models/server_model.hpp"

namespace velmora::ui::models {
namespace {

Json full_record(int64_t id, const std::string& peer = "123456789") {
  return Json{{"id", id},           {"authorized", false},   {"is_file_transfer", false}, {"is_view_camera", false},
              {"is_terminal", false}, {"port_forward", ""},    {"name", "ada"},             {"avatar", ""},
              {"peer_id", peer},    {"keyboard", true},      {"clipboard", false},        {"audio", false},
              {"file", false},      {"restart", false},      {"recording", false},        {"block_input", false},
              {"privacy_mode", false}, {"disconnected", false}, {"from_switch", false},   {"in_voice_call", false},
              {"incoming_voice_call", false}};
}

Json with(Json record, const Json& changes) {
  for (const auto& [key, value] : changes.items()) record[key] = value;
  return record;
}

Json without(Json record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) record.erase(key);
  return record;
}

TEST(CmClient, DecodesWhatTheCoreWritesAndRefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    Json record;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"every key", full_record(7), true},
      {"without the three optional keys", without(full_record(7), {"is_terminal", "avatar", "privacy_mode"}), true},
      {"the optional keys null", with(full_record(7), {{"is_terminal", nullptr}, {"avatar", nullptr}, {"privacy_mode", nullptr}}), true},
      {"keyboard missing", without(full_record(7), {"keyboard"}), false},
      {"keyboard null", with(full_record(7), {{"keyboard", nullptr}}), false},
      {"id as text", with(full_record(7), {{"id", "7"}}), false},
      {"a flag as text", with(full_record(7), {{"authorized", "true"}}), false},
      {"name missing", without(full_record(7), {"name"}), false},
      {"not an object", Json::array({1, 2}), false},
      // Every core call names a client by a 32-bit id: a wider one would reach another connection when cut.
      {"id at the 32-bit top", with(full_record(7), {{"id", 2147483647}}), true},
      {"id at the 32-bit bottom", with(full_record(7), {{"id", -2147483648LL}}), true},
      {"id just past the 32-bit top", with(full_record(7), {{"id", 2147483648LL}}), false},
      {"id just below the 32-bit bottom", with(full_record(7), {{"id", -2147483649LL}}), false},
      {"id past 64 bits signed", with(full_record(7), {{"id", 18446744073709551615ULL}}), false},
  };
  for (const Case& c : cases) {
    auto client = Client::fromJson(c.record);
    EXPECT_EQ(client.has_value(), c.ok) << c.what;
  }
  auto sparse = Client::fromJson(without(full_record(7), {"is_terminal", "avatar", "privacy_mode"}));
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->isTerminal);
  EXPECT_EQ(sparse->avatar, "");
  EXPECT_FALSE(sparse->privacyMode);
  EXPECT_FALSE(Client::fromJsonText("{\"id\":").has_value());
}

TEST(CmClient, TypeFollowsItsPrecedenceAndTheRecordComesBackWhole) {
  struct Case {
    Json changes;
    ClientType type;
  };
  const std::vector<Case> cases = {
      {Json::object(), ClientType::remote},
      {{{"is_file_transfer", true}, {"is_view_camera", true}}, ClientType::file},
      {{{"is_view_camera", true}, {"is_terminal", true}}, ClientType::camera},
      {{{"is_terminal", true}, {"port_forward", "localhost:22"}}, ClientType::terminal},
      {{{"port_forward", "localhost:22"}}, ClientType::portForward},
  };
  for (const Case& c : cases) {
    auto client = Client::fromJson(with(full_record(3), c.changes));
    ASSERT_TRUE(client);
    EXPECT_EQ(to_text(client->type()), to_text(c.type)) << c.changes.dump();
  }
  Client original = *Client::fromJson(with(full_record(-5), {{"avatar", "data:x"}, {"in_voice_call", true}}));
  original.unreadChatMessageCount = 4;
  auto copy = Client::fromJson(original.toJson());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->toJson(), original.toJson());
  EXPECT_EQ(copy->unreadChatMessageCount, 0);
  auto python = velmora::testing::run_python(
      "import json, sys\nc = json.loads(sys.stdin.read())\nprint(list(c.keys()))\nprint(c['id'], c['avatar'], c['in_voice_call'])\n",
      {}, original.toJson().dump());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out,
            "['id', 'authorized', 'is_file_transfer', 'is_view_camera', 'is_terminal', 'port_forward', 'name', 'avatar', "
            "'peer_id', 'keyboard', 'clipboard', 'audio', 'file', 'restart', 'recording', 'block_input', 'privacy_mode', "
            "'disconnected', 'from_switch', 'in_voice_call', 'incoming_voice_call']\n-5 data:x True\n");
}

class ServerModelTest : public testing::SessionFixture {
 protected:
  void open(WindowRole role) {
    context.role = role;
    start("123456789");
    model().setWindowActions({.show = [this] { window.push_back("show"); },
                              .hide = [this] { window.push_back("hide"); },
                              .close = [this] { window.push_back("close"); },
                              .bringToFront = [this] { window.push_back("front"); },
                              .minimize = [this] { window.push_back("minimize"); }});
  }
  ServerModel& model() { return ffi->serverModel(); }
  void event(const Json& e) { push(e); }
  void add_connection(const Json& record) { event({{"name", "add_connection"}, {"client", record.dump()}}); }
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    for (const Client& c : model().clients) out.push_back(c.id);
    return out;
  }
  std::vector<std::string> window;
};

TEST_F(ServerModelTest, ConnectionEventsKeepTheClientList) {
  open(WindowRole::kConnectionManager);
  add_connection(full_record(1));
  add_connection(with(full_record(1), {{"privacy_mode", true}, {"name", "changed"}}));
  EXPECT_EQ(ids(), std::vector<int64_t>{1}) << "a known id only takes the privacy mode";
  EXPECT_TRUE(model().clients[0].privacyMode);
  EXPECT_EQ(model().clients[0].name, "ada");
  EXPECT_FALSE(model().clients[0].authorized);

  auto login = ffi->dialogManager().show<bool>([](common::DialogControls<bool>&) { return common::CustomAlertDialog{}; },
                                               {.tag = getLoginDialogTag(1)});
  settle();
  ASSERT_EQ(tags(), std::vector<std::string>{"LOGIN1"});
  add_connection(with(full_record(1), {{"authorized", true}}));
  EXPECT_TRUE(model().clients[0].authorized) << "accepted on the other side";
  EXPECT_TRUE(tags().empty()) << "its login dialog goes";

  // The peer comes back on a new connection: its ended entry gives way.
  event({{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}});
  EXPECT_TRUE(model().clients[0].disconnected);
  add_connection(full_record(2));
  EXPECT_EQ(ids(), std::vector<int64_t>{2});
  add_connection(full_record(3, "987654321"));
  event({{"name", "on_client_remove"}, {"id", "2"}, {"close", "true"}});
  EXPECT_EQ(ids(), std::vector<int64_t>{3});

  window.clear();
  event({{"name", "on_client_remove"}, {"id", "x3"}, {"close", "true"}});
  EXPECT_TRUE(logged("onClientRemove failed,error:"));
  event({{"name", "on_client_remove"}, {"id", "3"}, {"close", "true"}});
  EXPECT_TRUE(model().clients.empty());
  EXPECT_EQ(window, std::vector<std::string>{"hide"}) << "the connection manager hides with its last client";

  add_connection(without(full_record(4), {"keyboard"}));
  EXPECT_TRUE(logged("Failed to call loginRequest,error:"));
  event({{"name", "add_connection"}, {"client", "not json"}});
  EXPECT_TRUE(model().clients.empty());
}

TEST_F(ServerModelTest, TheTabsStayAlignedWithTheClients) {
  open(WindowRole::kConnectionManager);
  std::vector<std::string> tabs;
  std::vector<std::string> removals;
  int selected = 0;
  model().setTabHooks({.add = [&](const Client& c) {
                         const std::string key = std::to_string(c.id);
                         if (std::find(tabs.begin(), tabs.end(), key) == tabs.end()) tabs.push_back(key);
                       },
                       .remove = [&](int index) {
                         removals.push_back(tabs.at(static_cast<std::size_t>(index)));
                         tabs.erase(tabs.begin() + index);
                       },
                       .clear = [&] { tabs.clear(); },
                       .jumpTo = [&](int index) { selected = index; },
                       .selected = [&] { return selected; }});
  auto keys = [&] {
    std::vector<std::string> out;
    for (const Client& c : model().clients) out.push_back(std::to_string(c.id));
    return out;
  };
  add_connection(full_record(1, "111"));
  add_connection(full_record(2, "222"));
  add_connection(full_record(3, "333"));
  EXPECT_EQ(tabs, keys());
  event({{"name", "on_client_remove"}, {"id", "2"}, {"close", "true"}});
  EXPECT_EQ(removals, std::vector<std::string>{"2"});
  // A returning peer's stale entry goes with its tab.
  event({{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}});
  add_connection(full_record(4, "111"));
  EXPECT_EQ(removals, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(tabs, keys());
  EXPECT_EQ(tabs, (std::vector<std::string>{"3", "4"}));
  model().jumpTo(4);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(model().selectedClient()->id, 4);
  model().jumpTo(99);
  EXPECT_EQ(selected, 1) << "an id without a client selects nothing";

  // A reload: a repeated id keeps its first record, an id beyond 32 bits is dropped; the tabs follow.
  backdoor->script("cm_get_clients_state",
                   {{"result", Json::array({with(full_record(5), {{"name", "first"}}), with(full_record(5), {{"name", "second"}}),
                                             full_record(4294967301LL), full_record(6)})
                                   .dump()},
                    {"times", 1}});
  auto reload = model().updateClientState();
  settle();
  ASSERT_TRUE(reload.is_ready());
  EXPECT_EQ(keys(), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(model().clients[0].name, "first");
  EXPECT_EQ(tabs, keys());
  EXPECT_TRUE(logged("error repeated id 5"));
  EXPECT_TRUE(logged("does not fit a connection id"));
  EXPECT_EQ(removals.size(), 2u) << "a reload empties the tabs without the removal callback";
}

TEST_F(ServerModelTest, ClientChatsOpenTheSidePageAndJumpOrCountUnreadAndKeepTheNewestMessages) {
  open(WindowRole::kConnectionManager);
  int selected = 0;
  std::vector<int> jumps;
  CmTabHooks hooks;
  hooks.jumpTo = [&](int index) { jumps.push_back(selected = index); };
  hooks.selected = [&] { return selected; };
  model().setTabHooks(std::move(hooks));
  add_connection(with(full_record(1, "111"), {{"authorized", true}}));
  add_connection(with(full_record(2, "222"), {{"authorized", true}}));
  ChatModel& chat = ffi->chatModel();
  chat.inConnectionManager = true;
  bool focused = false;
  std::vector<bool> side;
  chat.hooks.isInputFocused = [&] { return focused; };
  chat.hooks.showCMSidePage = [&](bool open) { side.push_back(open); };

  // The input is not focused: the window goes to the client's tab and opens its chat.
  event({{"name", "chat_server_mode"}, {"id", "2"}, {"text", "hello"}});
  EXPECT_EQ(side, std::vector<bool>{true});
  EXPECT_TRUE(chat.isShowCMSidePage);
  EXPECT_EQ(jumps, std::vector<int>{1});
  EXPECT_EQ(chat.currentId(), 2);
  ASSERT_EQ(chat.messages(2).size(), 1u);
  EXPECT_EQ(model().clients[1].unreadChatMessageCount, 0);

  // The user types in the chat of client 2: a message of client 1 counts as unread on its tab instead.
  focused = true;
  event({{"name", "chat_server_mode"}, {"id", "1"}, {"text", "ping"}});
  EXPECT_EQ(jumps, std::vector<int>{1});
  EXPECT_EQ(model().clients[0].unreadChatMessageCount, 1);
  event({{"name", "chat_server_mode"}, {"id", "9"}, {"text", "nobody"}});
  EXPECT_TRUE(logged("Failed to receive msg, client is null"));

  // Closing and opening the side page: opening clears the selected client's count.
  selected = 0;
  chat.toggleCMSidePage();
  chat.toggleCMSidePage();
  EXPECT_EQ(side, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(model().clients[0].unreadChatMessageCount, 0);

  // A flooding peer: the newest messages stay.
  for (std::size_t i = 0; i < kChatMessagesKept + 1; ++i) chat.receive(2, "m" + std::to_string(i));
  ASSERT_EQ(chat.messages(2).size(), kChatMessagesKept);
  EXPECT_EQ(chat.messages(2).front().text, "m1");
  EXPECT_EQ(chat.messages(2).back().text, "m" + std::to_string(kChatMessagesKept));
}

TEST_F(ServerModelTest, AConversationBelongsToThePeerAcrossItsConnections) {
  open(WindowRole::kConnectionManager);
  ChatModel& chat = ffi->chatModel();
  chat.inConnectionManager = true;
  add_connection(with(full_record(7, "111"), {{"authorized", true}}));
  EXPECT_EQ(chat.currentId(), 7) << "the manager's first client becomes the current chat";
  add_connection(with(full_record(8, "222"), {{"authorized", true}}));
  chat.receive(7, "one");
  chat.receive(8, "other peer");
  chat.changeCurrentId(7);
  chat.send("  reply  ");
  // Peer 111 reconnects under id 9: the same conversation, now sent to the new id.
  event({{"name", "on_client_remove"}, {"id", "7"}});
  add_connection(with(full_record(9, "111"), {{"authorized", true}}));
  EXPECT_EQ(chat.currentId(), 9) << "the current chat of that peer follows its new connection";
  chat.receive(9, "back");
  std::vector<std::string> texts;
  for (const ChatMessage& m : chat.messages(9)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "reply", "back"}));
  ASSERT_EQ(chat.messages(8).size(), 1u);
  EXPECT_EQ(chat.messages(8).front().text, "other peer");
  EXPECT_EQ(chat.appended(9), 3u);
}

TEST_F(ServerModelTest, APollTickIsSkippedWhileTheLastOneWaitsForTheCore) {
  open(WindowRole::kConnectionManager);
  backdoor->script("main_get_connect_status", {{"never", true}, {"times", 1}});
  backdoor->parlane_test_clear_call_log();
  drive(2000);
  EXPECT_EQ(calls("main_get_connect_status"), 1u) << "a slow core does not pile up the poll's calls";
  EXPECT_EQ(calls("cm_check_clients_length"), 0u);
}

TEST_F(ServerModelTest, VoiceCallsAndElevationFollowTheirEvents) {
  open(WindowRole::kConnectionManager);
  add_connection(full_record(5));
  window.clear();
  int notified = 0;
  auto subscription = model().listen([&] { ++notified; });
  event({{"name", "update_voice_call_state"}, {"client", with(full_record(5), {{"incoming_voice_call", true}}).dump()}});
  EXPECT_TRUE(model().clients[0].incomingVoiceCall);
  EXPECT_EQ(window, std::vector<std::string>{"front"}) << "an incoming call brings the window up";
  event({{"name", "update_voice_call_state"}, {"client", with(full_record(5), {{"in_voice_call", true}}).dump()}});
  EXPECT_TRUE(model().clients[0].inVoiceCall);
  EXPECT_FALSE(model().clients[0].incomingVoiceCall);
  EXPECT_EQ(notified, 2);
  event({{"name", "update_voice_call_state"}, {"client", full_record(99).dump()}});
  EXPECT_EQ(notified, 2) << "a client not in the list changes nothing";
  event({{"name", "update_voice_call_state"}, {"client", "[]"}});
  EXPECT_TRUE(logged("updateVoiceCallState failed: "));

  for (const auto& [show, expected] : std::vector<std::pair<Json, bool>>{{"true", true}, {"false", false}, {true, true}, {"yes", false}}) {
    event({{"name", "show_elevation"}, {"show", show}});
    EXPECT_EQ(model().showElevation, expected) << show.dump();
  }
}

TEST_F(ServerModelTest, ThePollReloadsADifferentListAndClosesTheEmptyWindow) {
  open(WindowRole::kConnectionManager);
  ASSERT_TRUE(backdoor->parlane_test_add_cm_client(Json{{"id", 11}, {"name", "bob"}, {"peer_id", "555"}}.dump().c_str()));
  drive(500);
  EXPECT_TRUE(logged("clients not match!"));
  drive(50);
  EXPECT_EQ(ids(), std::vector<int64_t>{11});
  EXPECT_EQ(model().connectStatus, 1);
  window.clear();
  drive(500);
  EXPECT_EQ(window, std::vector<std::string>{"show"}) << "the counts agree: the window shows its client";

  auto closing = impl->cmCloseConnection(11);
  ASSERT_TRUE(await(closing));
  auto removing = impl->cmRemoveDisconnectedConnection(11);
  ASSERT_TRUE(await(removing));
  drive(550);  // the next tick finds the core's list shorter and reloads it
  EXPECT_TRUE(model().clients.empty());
  window.clear();
  for (int tick = 1; tick <= 12; ++tick) drive(500);
  EXPECT_EQ(std::count(window.begin(), window.end(), "close"), 0) << "twelve empty ticks keep the window";
  drive(500);
  EXPECT_EQ(std::count(window.begin(), window.end(), "close"), 1) << "the thirteenth closes it";
  EXPECT_EQ(std::count(window.begin(), window.end(), "hide"), 13);
}

TEST_F(ServerModelTest, AnyTextFromTheLengthCheckIsAMismatchEvenAnEmptyOne) {
  open(WindowRole::kConnectionManager);
  backdoor->script("cm_check_clients_length", {{"result", ""}, {"times", 1}});
  backdoor->parlane_test_clear_call_log();
  drive(500);
  drive(50);
  EXPECT_TRUE(logged("clients not match!"));
  EXPECT_EQ(calls("cm_get_clients_state"), 1u) << "the list is read again";
  log.clear();
  backdoor->parlane_test_clear_call_log();
  drive(500);
  EXPECT_FALSE(logged("clients not match!")) << "an absent answer agrees";
  EXPECT_EQ(calls("cm_get_clients_state"), 0u);
}

TEST_F(ServerModelTest, OutsideTheConnectionManagerThePollNeverAsksForTheClients) {
  open(WindowRole::kMain);
  drive(2000);
  EXPECT_EQ(calls("cm_check_clients_length"), 0u);
  EXPECT_GE(calls("main_get_connect_status"), 4u);
  EXPECT_TRUE(window.empty());
}

TEST_F(ServerModelTest, ThePasswordBoardFollowsTheCoresOptions) {
  open(WindowRole::kMain);
  drive(600);
  const std::string password = model().serverPassword;
  EXPECT_FALSE(password.empty());
  EXPECT_NE(password, "Generating ...");
  EXPECT_EQ(model().verificationMethod(), "use-both-passwords");
  EXPECT_EQ(model().temporaryPasswordLength(), "6");
  EXPECT_EQ(calls("main_update_temporary_password"), 0u) << "the first read only learns the length";

  struct Case {
    const char* key;
    const char* value;
    std::string shown;  // empty: the one-time password
  };
  const std::vector<Case> cases = {
      {"approve-mode", "click", "-"},
      {"approve-mode", "", ""},
      {"verification-method", "use-permanent-password", "-"},
      {"verification-method", "use-temporary-password", ""},
      {"stop-service", "Y", "-"},
      {"stop-service", "", ""},
  };
  for (const Case& c : cases) {
    auto set = impl->mainSetOption(c.key, c.value);
    ASSERT_TRUE(await(set));
    drive(600);
    if (c.shown.empty()) {
      EXPECT_NE(model().serverPassword, "-") << c.key << "=" << c.value;
    } else {
      EXPECT_EQ(model().serverPassword, c.shown) << c.key << "=" << c.value;
    }
  }
  EXPECT_EQ(model().verificationMethod(), "use-temporary-password");
  auto first = impl->mainSetOption("temporary-password-length", "6");
  ASSERT_TRUE(await(first));
  drive(600);
  EXPECT_EQ(calls("main_update_temporary_password"), 0u) << "a length set where none was stored makes no new password";
  auto length = impl->mainSetOption("temporary-password-length", "8");
  ASSERT_TRUE(await(length));
  drive(600);
  EXPECT_EQ(model().temporaryPasswordLength(), "8");
  EXPECT_EQ(calls("main_update_temporary_password"), 1u) << "a new length makes one new password";
  for (const char* odd : {"7", "12", ""}) {
    auto set = impl->mainSetOption("temporary-password-length", odd);
    ASSERT_TRUE(await(set));
    drive(600);
    EXPECT_EQ(model().temporaryPasswordLength(), "6") << odd;
  }
}

runtime::Task<bool> store_hash(std::vector<std::pair<std::string, std::string>>* stored, std::string id, std::string hash) {
  stored->emplace_back(std::move(id), std::move(hash));
  co_return true;
}

TEST_F(ServerModelTest, OnlyTheMainWindowsBookTakesARememberedPasswordHash) {
  struct Case {
    WindowRole role;
    Json event;
    bool hooked;
    std::vector<std::pair<std::string, std::string>> stored;
  };
  const Json both{{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "123456789"}, {"hash", "c2VjcmV0"}};
  const std::vector<Case> cases = {
      {WindowRole::kMain, both, true, {{"123456789", "c2VjcmV0"}}},
      {WindowRole::kMain, with(both, {{"id", 42}}), true, {{"42", "c2VjcmV0"}}},
      {WindowRole::kMain, without(both, {"hash"}), true, {}},
      {WindowRole::kMain, without(both, {"id"}), true, {}},
      {WindowRole::kRemoteDesktop, both, true, {}},
      {WindowRole::kConnectionManager, both, true, {}},
      {WindowRole::kMain, both, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.dump() + " in role " + std::to_string(static_cast<int>(c.role)));
    std::vector<std::pair<std::string, std::string>> stored;
    context.window.changePersonalHashPassword = nullptr;
    if (c.hooked) {
      context.window.changePersonalHashPassword = [&stored](std::string id, std::string hash) {
        return store_hash(&stored, std::move(id), std::move(hash));
      };
    }
    log.clear();
    open(c.role);
    event(c.event);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(logged("Event has no model to take it in this window: sync_peer_hash_password_to_personal_ab"),
              !c.hooked && c.role == WindowRole::kMain);
    EXPECT_FALSE(logged("c2VjcmV0")) << "the hash is never logged";
    ffi->dialogManager().dismissAll();
    ffi.reset();
    settle();
  }
}

}  // namespace
}  // namespace velmora::ui::models
