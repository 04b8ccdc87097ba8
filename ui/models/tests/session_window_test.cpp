// What a session does with the window around it, against the stand-in core: a tab moved in from another window
// rebuilds its state from that window's cache, the audit GUID query and its attempts, the peer's displays spread
// over the local screens, the peer options and links the core sends, the print-job dialog and the screenshot's
// "Save as", and the window state's service status. The window's hooks are recorded by the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "session_test_support.hpp"
#include "velmora/base/percent_encoding.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/common/core_http.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using testing::peer_info_event;

using testing::kThreeDisplays;
using testing::kTwoDisplays;
// Digits only, so percent encoding leaves the id unchanged and the tests can write it literally
// into the expected audit URL and JSON arguments. The registry states looked up below are keyed by
// it too.
constexpr const char* kPeer = "123456789";

// Accepts null because top() returns null when no dialog is open, so a test can assert on the
// result without checking the dialog first. Look the button up again after each event, since the
// dialog on top may have changed.
const common::ButtonNode* button(const common::CustomAlertDialog* dialog, const std::string& label) {
  return dialog ? common::find_button(*dialog, label) : nullptr;
}

// Adds the "other window" side to the session fixture. The tests install their window hooks and
// core scripts first and create the session afterwards, because the cache request is triggered by
// the first item on the session's stream.
class SessionAroundTest : public testing::SessionFixture {
 protected:
  // One request sent to another window: the target window's id, the method name and the arguments
  // as JSON text, kept unparsed so that a test can also check the order of the keys.
  struct WindowCall {
    int64_t window;
    std::string method, arguments;
  };

  // The source window's tab answers with `answer` (none: no answer).
  void answer_cached_data(std::optional<std::string> answer) {
    // The hook is a coroutine, and `answer` lives in the stored closure, not in the coroutine's
    // frame. The closure must therefore outlive a call in progress. The test that loops over
    // several answers releases the session and settles before it installs the next hook.
    context.window.callWindow = [this, answer](int64_t id, std::string method,
                                               std::string arguments) -> runtime::Task<std::optional<std::string>> {
      // Recorded before the answer is given, so a call answered with nothing still counts.
      window_calls.push_back({id, method, arguments});
      co_return answer;
    };
  }
  // A session of the peer as the source window left it in the core, taken over by a new tab of this window.
  void start_moved_tab(StartOptions options) {
    // The order matters: make_session supplies the session id, the core gets a session under that
    // id, and only then does start() run with the moved-tab options. This way start() meets a
    // session the core already holds, as when a tab comes from another window.
    make_session();
    auto added = impl->sessionAddSync(ffi->sessionId(), kPeer, false, false, false, false, false, "", false, "", false,
                                      std::nullopt);
    // A failed ASSERT in a helper returns from the helper alone. The calling test goes on, so its
    // own checks would fail next for a session that was never started.
    ASSERT_TRUE(added);
    ffi->start(kPeer, std::move(options));
    settle();
  }
  std::string args_of(const std::string& fn, std::size_t i = 0) const {
    return backdoor->calls_of(fn)[i]["args"].dump();
  }
  // Waits until the core has finished the write, so a session started on the following line
  // already sees the new value.
  void set_local(const std::string& key, const std::string& value) {
    auto set = impl->mainSetLocalOption(key, value);
    ASSERT_TRUE(await(set));
  }

  std::vector<WindowCall> window_calls;
};

// The cache the tests hand over as the source window's answer. Its values can be told apart after
// the replay: display 1 is current where peer_info_event defaults to 0, the keyboard is denied
// while the clipboard is allowed, and direct = false has to come out as "_relay" in the connection
// state.
CachedPeerData cached_session() {
  CachedPeerData data;
  data.peerInfo = peer_info_event(kTwoDisplays, 1);
  // Leaves the cached peer information without one of its fields. The moved tab must still accept
  // it, with both displays and the current display intact.
  data.peerInfo.erase("resolutions");
  data.lastCursorId = Json{{"id", "7"}};
  data.permissions = {{"keyboard", false}, {"clipboard", true}};
  data.secure = true;
  data.direct = false;
  data.streamType = "tcp";
  return data;
}

TEST_F(SessionAroundTest, AMovedTabRebuildsItsStateFromTheSourceWindowOnceOnItsFirstItem) {
  // The registry state for the peer is created before the session starts, because the replayed
  // cache writes the secure, direct and stream types into it and the test reads them back through
  // find().
  ConnectionTypeState::init(registry, kPeer);
  answer_cached_data(cached_session().toString());
  start_moved_tab({.tabWindowId = 2});
  EXPECT_EQ(calls("session_add_existed_sync"), 0u) << "without a display the core session is only listened to";
  EXPECT_TRUE(window_calls.empty()) << "asked on the first item, not at start";
  // An event name without a handler changes no state itself. It serves purely as an item on the
  // stream, and sending two shows that the second does not ask the source window again.
  push({{"name", "no_such_event"}});
  push({{"name", "no_such_event"}});
  drive(100);

  ASSERT_EQ(window_calls.size(), 1u) << "asked once, on the first of two items";
  EXPECT_EQ(window_calls[0].window, 2);
  EXPECT_EQ(window_calls[0].method, "get_cached_session_data");
  // The request as Python reads it: the peer id and "close" true (the whole tab moves), in this order.
  auto read = velmora::testing::run_python(
      "import json, sys\nv = json.loads(sys.argv[1])\nprint(json.dumps([list(v), v['id'], v['close'] is True]))\n",
      {window_calls[0].arguments});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(json::parse(read.out), json::parse(R"([["id", "close"], "123456789", true])"));

  FfiModel& model = ffi->ffiModel();
  // The whole map is compared, so a permission the cache did not contain would fail the test as
  // well as a wrong value.
  EXPECT_EQ(model.permissions(), (std::map<std::string, bool>{{"clipboard", true}, {"keyboard", false}}));
  EXPECT_FALSE(model.keyboard());
  EXPECT_EQ(model.pi.displays.size(), 2u);
  EXPECT_EQ(model.pi.currentDisplay, 1);
  EXPECT_TRUE(model.pi.infoReceived);
  EXPECT_FALSE(model.pendingRestoreDisplay) << "a cached peer information restores no saved display";
  auto state = ConnectionTypeState::find(registry, kPeer);
  EXPECT_EQ(state->secureType.get(), "secure");
  EXPECT_EQ(state->directType.get(), "_relay");
  EXPECT_EQ(state->streamType.get(), "tcp");
  EXPECT_EQ(model.cachedPeerData.lastCursorId, Json({{"id", "7"}}));
  // The replayed "Connected, waiting for image..." arms the waiting step (its dialog goes with the peer
  // information's dismissal of the connection phase's dialogs).
  EXPECT_TRUE(model.firstImagePending.get());
  EXPECT_TRUE(model.waitingDialogShown.get());
  // The pictures of the shown display are asked for again, then its initialisation messages.
  ASSERT_EQ(calls("session_refresh"), 1u);
  EXPECT_EQ(backdoor->calls_of("session_refresh")[0]["args"]["display"], 1);
  ASSERT_EQ(calls("session_request_new_display_init_msgs"), 1u);
  EXPECT_EQ(backdoor->calls_of("session_request_new_display_init_msgs")[0]["args"]["display"], 1);
}

TEST_F(SessionAroundTest, AMovedDisplayAsksTheSourceToKeepItsTabAndAllDisplaysRefreshEachOne) {
  CachedPeerData data = cached_session();
  // "-1" stands for all displays at once. It is a legal current display but not an index, so the
  // refresh has to be split into one call per display.
  data.peerInfo["current_display"] = "-1";
  answer_cached_data(data.toString());
  // Naming a display is what separates this case from moving a whole tab: start() now adds itself
  // to the existing core session and starts it with the listed displays, where the test above
  // expects no such call.
  start_moved_tab({.tabWindowId = 3, .display = 0, .displays = std::vector<int>{0}});
  ASSERT_EQ(calls("session_add_existed_sync"), 1u);
  ASSERT_EQ(calls("session_start_with_displays"), 1u);
  push({{"name", "no_such_event"}});
  drive(100);
  ASSERT_EQ(window_calls.size(), 1u);
  // "close" is false because one display moves and the source tab keeps running. Comparing parsed
  // JSON ignores the key order, which the previous test already checks.
  EXPECT_EQ(json::parse(window_calls[0].arguments), json({{"id", kPeer}, {"close", false}}));
  // All displays shown: each display is refreshed, and -1 is never sent as a display index.
  const json refreshed = backdoor->calls_of("session_refresh");
  // kTwoDisplays has two entries, so all displays means refreshes for 0 and 1, in that order.
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0]["args"]["display"], 0);
  EXPECT_EQ(refreshed[1]["args"]["display"], 1);
  EXPECT_EQ(calls("session_request_new_display_init_msgs"), 0u);
  EXPECT_TRUE(logged("no new display initialisation asked for all displays of 123456789"));
}

TEST_F(SessionAroundTest, AMissingOrUndecodableCacheIsLoggedAndTheTabRunsOn) {
  // Two kinds of failure with a log line each. No answer and an empty text both count as empty,
  // while broken JSON and valid JSON whose peerInfo is a number both count as undecodable.
  struct Case {
    std::optional<std::string> answer;
    const char* line;
  } cases[] = {
      {std::nullopt, "Unreachable, the cached data is empty."},
      {std::string(), "Unreachable, the cached data is empty."},
      {std::string("not json"), "Unreachable, the cached data cannot be decoded."},
      {std::string(R"({"peerInfo": 3})"), "Unreachable, the cached data cannot be decoded."},
  };
  for (const Case& c : cases) {
    log.clear();
    // The call log runs across the rounds of the loop, so it is emptied here to make the zero
    // refreshes below a statement about this case alone.
    backdoor->parlane_test_clear_call_log();
    answer_cached_data(c.answer);
    start_moved_tab({.tabWindowId = 2});
    // This event does two jobs: as the first item it triggers the cache request, and it must still
    // be applied itself after that request has failed.
    push({{"name", "permission"}, {"keyboard", "true"}});
    drive(100);
    EXPECT_TRUE(logged(c.line)) << c.answer.value_or("<none>");
    EXPECT_EQ(calls("session_refresh"), 0u);
    EXPECT_TRUE(ffi->ffiModel().permissions().at("keyboard")) << "the session's own events still apply";
    // Each round creates its session with the same default id, so the previous object is released
    // and the core allowed to settle before the id is used again.
    ffi.reset();
    settle();
  }
}

TEST_F(SessionAroundTest, ATabMovedBeforeItsPeerReportedWaitsForThePeerInformationWithoutAnError) {
  // The source tab's connection had not reported its peer yet: its cache holds no peer information.
  CachedPeerData data = cached_session();
  // An empty object means that no peer was reported yet. This differs from the undecodable number
  // in the test above: the cache decodes, and just the peer information part is passed over.
  data.peerInfo = Json::object();
  answer_cached_data(data.toString());
  start_moved_tab({.tabWindowId = 2});
  push({{"name", "no_such_event"}});
  drive(100);
  ASSERT_EQ(window_calls.size(), 1u);
  FfiModel& model = ffi->ffiModel();
  EXPECT_FALSE(logged("Refused the peer information")) << "nothing was reported, so nothing is refused";
  EXPECT_FALSE(model.attention);
  EXPECT_EQ(model.velmoraConnectionPhase(), "connecting");
  for (const std::string& tag : tags()) EXPECT_EQ(tag.find("error"), std::string::npos) << tag;
  EXPECT_FALSE(model.pi.infoReceived);
  // The rest of the cache is applied even though the peer information was empty, so the
  // permissions are already those of the source window while the tab still waits.
  EXPECT_EQ(model.permissions(), (std::map<std::string, bool>{{"clipboard", true}, {"keyboard", false}}));

  // The peer information the core sends once connected is taken as in any tab.
  push(peer_info_event(kTwoDisplays));
  drive(100);
  EXPECT_TRUE(model.pi.infoReceived);
  EXPECT_EQ(model.pi.displays.size(), 2u);
}

// --- the audit GUID --------------------------------------------------------------------------------------------

class AuditGuidTest : public SessionAroundTest {
 protected:
  // The audit server answers `answers` in turn (the last one stays); each request is recorded.
  void answer_audit(std::vector<velmora::Result<common::HttpResponse, std::string>> answers) {
    // The request is recorded first, so requests.size() is at least 1 and the index starts at 0.
    // With four answers, requests 1 to 4 get answers 0 to 3, and requests 5 and 6 get min(5, 4) -
    // 1 = 3 and min(6, 4) - 1 = 3, the last one again. The list must not be empty, since 0 - 1
    // would wrap around.
    env.http = [this, answers](std::string method, std::string url, std::string body,
                               common::HttpHeaders headers) -> runtime::Task<velmora::Result<common::HttpResponse, std::string>> {
      requests.push_back({method, url, body, headers});
      const std::size_t i = std::min(requests.size(), answers.size()) - 1;
      co_return answers[i];
    };
  }
  // Sets up both conditions for the query: an audit address from the core and the local option
  // "Y". ARefusalStopsAtOnceAndTheQueryRunsOnlyWhenAllowed takes away one at a time and expects no
  // request.
  void allow_audit() {
    backdoor->script("session_get_audit_server_sync", {{"result", "http://audit.test/api/audit/conn/active"}});
    set_local("allow-ask-for-note", "Y");
  }
  struct Request {
    std::string method, url, body;
    common::HttpHeaders headers;
  };
  std::vector<Request> requests;
};

common::HttpResponse http(int status, std::string body) { return {status, std::move(body)}; }

TEST_F(AuditGuidTest, TheGuidTheServerAnswersGoesToTheCoreWithTheConnectionsIdsInTheQuery) {
  allow_audit();
  env.accessToken = [] { return std::string("tok-1"); };
  // The body is a JSON string, quotes included. The core must receive the decoded text, guid-42
  // without quotes.
  answer_audit({http(200, "\"guid-42\"")});
  start(kPeer);
  push(peer_info_event(kTwoDisplays));
  drive(100);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The query carries the connection's session id as the core knows it, which is read from the
  // core here instead of being taken from sid().
  const std::string conn = impl->sessionGetConnSessionId(ffi->sessionId()).value_or("?");
  EXPECT_EQ(requests[0].url, "http://audit.test/api/audit/conn/active?id=123456789&session_id=" + conn + "&conn_type=0");
  EXPECT_EQ(requests[0].headers,
            (common::HttpHeaders{{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(impl->sessionGetAuditGuid(ffi->sessionId()).value_or(""), "guid-42");
  EXPECT_TRUE(logged("Querying audit GUID, attempt 1/6"));
  EXPECT_TRUE(logged("Successfully retrieved audit GUID"));

  // The next peer information finds the GUID kept and asks nobody.
  push(peer_info_event(kTwoDisplays));
  drive(100);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(logged("Get cached audit GUID"));
}

TEST_F(AuditGuidTest, EmptyAnswersAreAskedAgainAfterOneOneTwoTwoThreeSecondsThenGivenUp) {
  allow_audit();
  // Four ways to get no GUID: an empty JSON string, a transport error, a JSON null and a body that
  // is not JSON. Each must lead to another attempt. The last answer also serves attempts five and
  // six.
  answer_audit({http(200, "\"\""), velmora::err(std::string("connection refused")), http(200, "null"),
                http(200, "not json")});
  start(kPeer);
  push(peer_info_event(kTwoDisplays));
  settle();
  // Attempt n+1 comes after the pauses 1, 1, 2, 2, 3 s: the sums 1, 2, 4, 6, 9 s after the first.
  const int due[] = {0, 1000, 2000, 4000, 6000, 9000};
  int now = 0;
  for (std::size_t attempt = 0; attempt < 6; ++attempt) {
    // Traced for attempt index 2, due at 2000 with now at 1000: drive(950) must leave the count at
    // 2, and the final drive(50) must raise it to 3. The 50 matches the step of drive(), so each
    // retry is pinned to a single step. Index 0 needs no driving, because the first request
    // follows the peer information directly.
    if (due[attempt] > now) {
      drive(due[attempt] - now - 50);
      EXPECT_EQ(requests.size(), attempt) << "attempt " << attempt + 1 << " came early";
      drive(50);
      now = due[attempt];
    }
    EXPECT_EQ(requests.size(), attempt + 1) << "attempt " << attempt + 1;
  }
  // Five more seconds is longer than the longest pause of 3 s, so a seventh attempt would show up
  // here.
  drive(5000);
  EXPECT_EQ(requests.size(), 6u);
  EXPECT_TRUE(logged("Error querying audit GUID (attempt 2): connection refused"));
  EXPECT_TRUE(logged("Failed to retrieve audit GUID after 6 attempts"));
  // The fallback "?" separates the two outcomes: an empty text means the core answered and holds
  // no GUID, while "?" would mean that the call gave no value.
  EXPECT_EQ(impl->sessionGetAuditGuid(ffi->sessionId()).value_or("?"), "");
}

TEST_F(AuditGuidTest, ARefusalStopsAtOnceAndTheQueryRunsOnlyWhenAllowed) {
  allow_audit();
  answer_audit({http(403, "{\"error\":\"no\"}")});
  start(kPeer);
  push(peer_info_event(kTwoDisplays));
  // Ten seconds covers the full retry schedule, whose last attempt comes at 9 s, so a single
  // request proves that a 403 is not retried.
  drive(10000);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(logged("Failed to query audit GUID. Status: 403, Body: {\"error\":\"no\"}"));

  // Not asked: the note is not wanted, or there is no audit server.
  struct Case {
    const char* allow;
    std::string server;
  } cases[] = {{"N", "http://audit.test/api/audit/conn/active"}, {"Y", ""}};
  for (const Case& c : cases) {
    requests.clear();
    ffi.reset();
    settle();
    // The address scripted by the previous round is dropped before the new one is set, so the case
    // with an empty server really has none.
    backdoor->parlane_test_clear_scripts();
    backdoor->script("session_get_audit_server_sync", {{"result", c.server}});
    set_local("allow-ask-for-note", c.allow);
    start(kPeer);
    push(peer_info_event(kTwoDisplays));
    drive(3000);
    EXPECT_TRUE(requests.empty()) << c.allow << " " << c.server;
  }
}

TEST_F(AuditGuidTest, ConnectionTypesHaveTheirAuditCodesAndQueryValuesCannotAddParameters) {
  EXPECT_EQ(auditConnTypeCode(ConnType::defaultConn), 0);
  EXPECT_EQ(auditConnTypeCode(ConnType::fileTransfer), 1);
  EXPECT_EQ(auditConnTypeCode(ConnType::portForward), 2);
  // Port forwarding and RDP share one audit code, so the code cannot be turned back into a
  // connection type.
  EXPECT_EQ(auditConnTypeCode(ConnType::rdp), 2);
  EXPECT_EQ(auditConnTypeCode(ConnType::viewCamera), 3);
  EXPECT_EQ(auditConnTypeCode(ConnType::terminal), 4);
  // Holds the characters that carry meaning in a query, plus a space and a non-ASCII letter.
  // Unescaped, "&c=d" would be read as a second parameter named c and "#" would end the query.
  // Escaped, the text comes back as the single value of id, with x still "1".
  const std::string odd = "vlr-a b&c=d?#/é";
  const std::string escaped = velmora::percent_encode(odd, velmora::kUriUnreserved);
  // Python's urllib reads the value back whole, as one parameter.
  auto read = velmora::testing::run_python(
      "import json, sys, urllib.parse\nprint(json.dumps(urllib.parse.parse_qs('id=' + sys.argv[1] + '&x=1')))\n",
      {escaped});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(json::parse(read.out), json({{"id", {odd}}, {"x", {"1"}}}));
  EXPECT_EQ(velmora::percent_encode("123456789", velmora::kUriUnreserved), "123456789");
}

// The whole road against a Python HTTP server: the stand-in core's audit address under the configured account
// server, the window's HTTP service through the core, and the request as the server saw it.
TEST_F(AuditGuidTest, TheAuditRequestThroughTheCoreReachesAPythonServer) {
  velmora::testing::TempDir dir;
  // The three files connect the test to the server process: the test reads the port from the first
  // and the recorded requests from the second, one JSON object per line, and the third tells the
  // server what to answer for each path.
  const std::string port_file = (dir.path() / "port").string();
  const std::string record_file = (dir.path() / "requests.jsonl").string();
  const std::string script_file = (dir.path() / "script.json").string();
  velmora::testing::write_file(script_file, json{{"/api/audit/conn/active", {{{"status", 200}, {"json", "guid-py"}}}}}.dump());
  velmora::testing::BackgroundProcess server(
      {velmora::testing::debian_python(),
       (velmora::testing::source_dir() / "platform/libparlane/tests/oracles/account_server.py").string(), port_file,
       record_file, script_file});
  // Waits in real time, up to 500 x 10 ms = 5 s, because another process does not follow the
  // manual clock. If no port can be read it stays 0 and the assertion below reports it.
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int port = 0;
  std::ifstream(port_file) >> port;
  ASSERT_GT(port, 0) << "the Python server did not start";
  // The port is known only once the server runs, so the account server is configured here, before
  // the session starts and asks the core for the audit address.
  auto api = impl->mainSetOption("api-server", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(await(api));
  set_local("allow-ask-for-note", "Y");
  set_local("access_token", "tok-py");
  // The token is read from the core at each call, so the request carries whatever is stored at
  // that moment.
  env.accessToken = [this] { return impl->mainGetLocalOption("access_token").value_or(""); };
  env.http = [this](std::string method, std::string url, std::string body, common::HttpHeaders headers) {
    return common::coreHttpRequest(scheduler, *impl, std::move(method), std::move(url), std::move(body), std::move(headers));
  };
  start(kPeer);
  push(peer_info_event(kTwoDisplays));
  // Two clocks have to move together: the sleep gives the server process real time to answer, and
  // drive() advances the manual scheduler the window's tasks run on. The loop ends as soon as the
  // core holds a GUID, or after 400 rounds, which is 4 s of sleep and 20 s of scheduler time.
  for (int i = 0; i < 400 && impl->sessionGetAuditGuid(ffi->sessionId()).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drive(50);
  }
  EXPECT_EQ(impl->sessionGetAuditGuid(ffi->sessionId()).value_or(""), "guid-py");
  std::ifstream in(record_file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "the server saw no request";
  const json seen = json::parse(line);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/api/audit/conn/active");
  EXPECT_EQ(seen["query"]["id"], json::array({kPeer}));
  EXPECT_EQ(seen["query"]["conn_type"], json::array({"0"}));
  EXPECT_EQ(seen["query"]["session_id"], json::array({impl->sessionGetConnSessionId(ffi->sessionId()).value_or("?")}));
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer tok-py");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_TRUE(seen["body"].is_null());
  // The session goes first, while the server is still there, and the process is stopped after the
  // core has settled.
  ffi.reset();
  settle();
  server.stop();
}

// The core reports a request as text. Nothing or an empty text is an error, a single space means
// the request is still running, and an object with a numeric status_code is the finished answer. A
// missing body becomes an empty one, but a status given as a string is refused.
TEST(CoreHttpStatus, TheCoresAnswersDecodeToAStatusOrAReason) {
  struct Case {
    std::optional<std::string> text;
    bool ok, running;
    int status;
    const char* body;
  } cases[] = {
      {std::nullopt, false, false, 0, ""},
      {std::string(), false, false, 0, ""},
      {std::string(" "), true, true, 0, ""},
      {std::string(R"({"status_code":200,"headers":{},"body":"\"g\""})"), true, false, 200, "\"g\""},
      {std::string(R"({"status_code":404})"), true, false, 404, ""},
      {std::string(R"({"status_code":"200"})"), false, false, 0, ""},
      {std::string("[1]"), false, false, 0, ""},
  };
  for (const Case& c : cases) {
    auto decoded = common::decode_core_http_status(c.text);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.text.value_or("<none>");
    // A refused text has no decoded value, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(decoded->running, c.running);
    EXPECT_EQ(decoded->response.status, c.status);
    EXPECT_EQ(decoded->response.body, c.body);
  }
}

// --- all displays on all screens -------------------------------------------------------------------------------

class AllMyDisplaysTest : public SessionAroundTest {
 protected:
  void SetUp() override {
    SessionAroundTest::SetUp();
    // The hook reads `screens` when it is called, not when it is installed, so a test can change
    // the list after SetUp and the next session sees the change.
    context.window.screenRects = [this]() -> runtime::Task<std::vector<ScreenArea>> { co_return screens; };
    context.window.moveToScreenAndSetFullscreen = [this](std::optional<ScreenArea> area) -> runtime::Task<void> {
      fullscreen_on.push_back(area);
      co_return;
    };
    context.window.openMonitorInNewTabOrWindow = [this](int display, const std::string& peer, int count,
                                                        std::optional<ScreenArea> area) {
      opened.push_back({display, peer, count, area});
    };
  }
  // The setting is stored in the core before the peer information is pushed, because the arrival
  // of the displays is the moment they are spread over the screens. Set afterwards, it would come
  // too late for that event.
  void start_using_all_displays(const json& displays, bool setting) {
    make_session();
    ffi->start(kPeer);
    settle();
    if (setting) {
      auto set = impl->sessionSetUseAllMyDisplaysForTheRemoteSession(ffi->sessionId(), "Y");
      ASSERT_TRUE(await(set));
    }
    push(peer_info_event(displays));
    drive(100);
  }
  struct Opened {
    int display;
    std::string peer;
    int count;
    std::optional<ScreenArea> area;
  };
  std::vector<ScreenArea> screens{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  std::vector<std::optional<ScreenArea>> fullscreen_on;
  std::vector<Opened> opened;
};

TEST_F(AllMyDisplaysTest, EachRemoteDisplayGoesToALocalScreenAndThisWindowTakesTheFirstFullScreen) {
  backdoor->script("is_support_multi_ui_session", {{"result", true}});
  CurrentDisplayState::init(registry, kPeer, 2);
  start_using_all_displays(kThreeDisplays, true);
  EXPECT_EQ(ffi->ffiModel().pi.currentDisplay, 0);
  EXPECT_EQ(CurrentDisplayState::find(registry, kPeer)->get(), 0);
  const json switched = backdoor->calls_of("session_switch_display");
  ASSERT_FALSE(switched.empty());
  // The last switch counts, as earlier ones may belong to the session's start. The value is a list
  // of displays, here just display 0.
  EXPECT_EQ(switched.back()["args"]["value"], json::array({0}));
  ASSERT_EQ(fullscreen_on.size(), 1u);
  EXPECT_EQ(fullscreen_on[0], screens[0]);
  // Three remote displays, two local screens: display 1 on screen 1, display 2 stays unopened.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].display, 1);
  EXPECT_EQ(opened[0].peer, kPeer);
  EXPECT_EQ(opened[0].count, 3);
  EXPECT_EQ(opened[0].area, screens[1]);
}

TEST_F(AllMyDisplaysTest, NothingMovesWithoutTheSettingSeveralUiSessionsDisplaysOrScreens) {
  // Each row breaks exactly one of the four conditions and keeps the other three: the setting,
  // support for several UI sessions, more than one remote display, more than one local screen.
  struct Case {
    bool setting, multi;
    json displays;
    std::size_t screen_count;
  } cases[] = {
      {false, true, kThreeDisplays, 2},
      {true, false, kThreeDisplays, 2},
      {true, true, json::array({kThreeDisplays[0]}), 2},
      {true, true, kThreeDisplays, 1},
  };
  for (const Case& c : cases) {
    backdoor->parlane_test_clear_scripts();
    backdoor->script("is_support_multi_ui_session", {{"result", c.multi}});
    // The list can shrink but not regain its real areas: growing it again would append default
    // ones. The row with a single screen therefore has to stay last.
    screens.resize(c.screen_count);
    fullscreen_on.clear();
    opened.clear();
    start_using_all_displays(c.displays, c.setting);
    EXPECT_TRUE(fullscreen_on.empty()) << c.setting << c.multi << c.displays.size() << c.screen_count;
    EXPECT_TRUE(opened.empty());
    ffi.reset();
    settle();
  }
}

// --- peer options, links and the keyboard mode ----------------------------------------------------------------

TEST_F(SessionAroundTest, PeerOptionsReloadTheKeyboardModeAndTheInputSource) {
  start(kPeer);
  push(peer_info_event(kTwoDisplays));
  drive(100);
  // Clears what the start and the peer information already called, so the counts below belong to
  // the option events alone.
  backdoor->parlane_test_clear_call_log();
  push({{"name", "sync_peer_option"}, {"k", "keyboard_mode"}, {"v", "map"}});
  EXPECT_EQ(calls("session_get_keyboard_mode"), 1u);
  push({{"name", "sync_peer_option"}, {"k", "input_source"}, {"v", ""}});
  push({{"name", "sync_peer_option"}, {"k", "input_source"}, {"v", ""}});
  EXPECT_EQ(calls("main_get_input_source"), 2u) << "forced: read from the core every time";
  // An option without a rule of its own reloads nothing, so the count stays at the 1 left by the
  // keyboard_mode event.
  push({{"name", "sync_peer_option"}, {"k", "something-else"}, {"v", "1"}});
  EXPECT_EQ(calls("session_get_keyboard_mode"), 1u);
}

TEST_F(SessionAroundTest, AUrlSchemeEventOpensTheAppsLinksClosesEveryWindowOrBringsThisOneForward) {
  std::vector<std::string> links;
  int closed_all = 0, fronted = 0;
  // Captured by reference, so the same handler can accept the first link and refuse the second.
  bool take_links = true;
  context.window.handleLink = [&](const std::string& url) {
    links.push_back(url);
    return take_links;
  };
  context.window.closeAllWindows = [&] { ++closed_all; };
  context.window.bringToFront = [&] { ++fronted; };
  start(kPeer);
  const std::string prefix = impl->mainUriPrefixSync().value_or("");
  ASSERT_FALSE(prefix.empty());
  // The blanks and the newline around the link must be trimmed before the prefix is compared and
  // before the handler sees it. The "close" command further down is padded for the same reason.
  push({{"name", "on_url_scheme_received"}, {"url", "  " + prefix + "connect/1 \n"}});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0], prefix + "connect/1");
  EXPECT_EQ(fronted, 0);
  take_links = false;
  push({{"name", "on_url_scheme_received"}, {"url", prefix + "bad"}});
  EXPECT_EQ(fronted, 1) << "a link the handler refuses brings the window forward";
  push({{"name", "on_url_scheme_received"}, {"url", " close "}});
  EXPECT_EQ(closed_all, 1);
  EXPECT_TRUE(logged("closing all instances"));
  push({{"name", "on_url_scheme_received"}, {"url", "https://example.invalid/"}});
  EXPECT_EQ(fronted, 2);
  EXPECT_EQ(links.size(), 2u) << "only the app's own links reach the handler";

  // The windows close on the turn after the event; a session whose window went before that turn closes nothing.
  ffi->ffiModel().onUrlSchemeReceived({{"name", "on_url_scheme_received"}, {"url", "close"}});
  ffi->dialogManager().dismissAll();
  ffi.reset();
  settle();
  EXPECT_EQ(closed_all, 1) << "the gone window's hook ran late";
}

TEST_F(SessionAroundTest, TheKeyboardModeIsChosenByTheProductTheInputSourceOrTheCurrentMode) {
  // The stand-in core supports every mode: the rules then decide between setting "map" and keeping the current one.
  struct Case {
    bool product;
    std::string source;
    std::string current;   // empty: the core reports none
    std::string expected;  // empty: no mode set
  } cases[] = {
      {true, "", "translate", "map"},
      {false, "Input source 2", "translate", "map"},
      {false, "Input source 1", "translate", ""},
      {false, "Input source 1", "", "map"},
  };
  for (const Case& c : cases) {
    env.isProduct = [&c] { return c.product; };
    backdoor->parlane_test_clear_scripts();
    backdoor->script("main_get_input_source", {{"result", c.source}});
    (void)stateGlobal.getInputSource(impl.get(), false, /*force=*/true);
    // A session of its own for each case: the core keeps a session's keyboard mode.
    ffi = FFI::create(context);
    ffi->dialogManager().keyState().setOverlay(&overlay);
    ffi->start(kPeer);
    settle();
    if (!c.current.empty()) {
      // Stored in the core before the peer information arrives, since that event makes the session
      // choose its mode.
      auto set = impl->sessionSetKeyboardMode(ffi->sessionId(), c.current);
      ASSERT_TRUE(await(set));
    }
    // The mode set just above goes through the same core function the test counts, so the log is
    // emptied to leave only the calls the session makes itself.
    backdoor->parlane_test_clear_call_log();
    push(peer_info_event(kTwoDisplays));
    drive(100);
    const json set_calls = backdoor->calls_of("session_set_keyboard_mode");
    if (c.expected.empty()) {
      EXPECT_TRUE(set_calls.empty()) << c.source << " " << c.current;
    } else {
      ASSERT_FALSE(set_calls.empty()) << c.product << " " << c.source << " " << c.current;
      EXPECT_EQ(set_calls[0]["args"]["value"], c.expected) << c.source << " " << c.current;
    }
    ffi.reset();
    settle();
  }
}

TEST_F(SessionAroundTest, GlobalEventsNobodyHandlesReachTheSessionThatAskedLastUntilItIsGone) {
  PlatformFfiEnvironment platform_env{.scheduler = scheduler, .log = {}};
  platform_env.log = [this](const std::string& line) { log.push_back(line); };
  PlatformFFI platform(std::move(platform_env));
  auto init = platform.init("main");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, init));
  // Registering a handler for "theme" claims that event, so it must not be passed on to the
  // session. "permission" has no handler here and is therefore handed to the listener.
  ASSERT_TRUE(platform.registerEventHandler("theme", "theme", [](const runtime::Value::Map&) -> runtime::Task<HandlerResult> {
    co_return HandlerResult{};
  }));
  start(kPeer);
  auto listening = ffi->ffiModel().updateEventListener(platform, sid(), kPeer);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, listening));
  ASSERT_TRUE(backdoor->parlane_test_push_global_event("main", R"({"name":"permission","keyboard":"false"})"));
  ASSERT_TRUE(backdoor->parlane_test_push_global_event("main", R"({"name":"theme","keyboard":"true"})"));
  // One settle may not be enough, since an event passes from the core through the platform object
  // to the session's model. Several rounds let both events arrive before the state is checked.
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_FALSE(ffi->ffiModel().keyboard()) << "the unclaimed event reached the session state";
  EXPECT_EQ(ffi->ffiModel().permissions().size(), 1u) << "the claimed one did not";

  // Once the session object is gone, a late event is dropped.
  ffi.reset();
  settle();
  // No session is left to inspect, so the check is that delivery runs to its end without calling
  // into the destroyed object.
  ASSERT_TRUE(backdoor->parlane_test_push_global_event("main", R"({"name":"permission","keyboard":"true"})"));
  for (int i = 0; i < 5; ++i) settle();
}

TEST_F(SessionAroundTest, ToastsShowOneAtATimeForTheDurationTheCoreAsked) {
  start(kPeer);
  push({{"name", "toast"}, {"type", "error"}, {"text", "first"}, {"dur_msec", 5000}});
  ASSERT_EQ(toasts.toasts().get().size(), 1u);
  EXPECT_TRUE(toasts.toasts().get()[0].error);
  push({{"name", "toast"}, {"text", "second"}, {"dur_msec", 500}});
  ASSERT_EQ(toasts.toasts().get().size(), 1u) << "the second replaces the first";
  EXPECT_EQ(toasts.toasts().get()[0].text, "second");
  EXPECT_FALSE(toasts.toasts().get()[0].error) << "the type is \"info\" when absent";
  // 400 ms is short of the 500 ms duration and 600 ms is past it, so the two checks bracket the
  // end. The default of 2000 ms is bracketed in the same way below, at 1900 and 2100.
  drive(400);
  EXPECT_EQ(toasts.toasts().get().size(), 1u);
  drive(200);
  EXPECT_TRUE(toasts.toasts().get().empty()) << "gone after its 500 ms";
  push({{"name", "toast"}, {"text", "third"}});
  drive(1900);
  EXPECT_EQ(toasts.toasts().get().size(), 1u);
  drive(200);
  EXPECT_TRUE(toasts.toasts().get().empty()) << "2000 ms without a duration";
  // An empty text shows the loading indicator instead, for the duration.
  push({{"name", "toast"}, {"text", ""}, {"dur_msec", 300}});
  EXPECT_TRUE(toasts.toasts().get().empty());
  EXPECT_EQ(tags().size(), 1u);
  drive(400);
  EXPECT_TRUE(tags().empty());
}

TEST_F(SessionAroundTest, TheProductsWaitingDialogHasItsOwnContentAndWidth) {
  for (const bool product : {false, true}) {
    env.isProduct = [product] { return product; };
    start(kPeer);
    push({{"name", "msgbox"}, {"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."},
          {"link", ""}});
    ASSERT_NE(top(), nullptr);
    // The tag starts with the session id, which ties the dialog to its session and lets the test
    // expect exactly one entry.
    EXPECT_EQ(tags(), std::vector<std::string>{sid() + "-waiting-for-image"});
    std::vector<std::string> texts;
    common::visit_nodes(*top(), [&](const common::Node& node) {
      if (const auto* t = std::get_if<common::TextNode>(&node.v)) texts.push_back(t->text);
    });
    const bool own = std::find(texts.begin(), texts.end(), "正在等待远程画面") != texts.end();
    EXPECT_EQ(own, product);
    EXPECT_EQ(top()->max_width, product ? 440 : 500);
    ASSERT_NE(button(top(), "Cancel"), nullptr);
    // Dialogs are dismissed before the session is released, in the same order as TearDown, so the
    // recorder is left without entries of the old session when the second round starts.
    ffi->dialogManager().dismissAll();
    ffi.reset();
    settle();
  }
}

// --- the print job and the screenshot's "Save as" -------------------------------------------------------------

TEST_F(SessionAroundTest, AnIncomingPrintJobGoesToTheChosenPrinterOrNowhere) {
  backdoor->script("main_get_printer_names", {{"result", json::array({"Office", "Lab", "Velmora Printer"}).dump()}});
  backdoor->script("main_get_app_name_sync", {{"result", "Velmora"}});
  set_local("printer-incomming-job-action", "selected");
  // With the action "selected" and a name that is in the scripted list, pressing OK without
  // touching the dialog must send the job to that printer.
  set_local("printer-selected-name", "Lab");
  start(kPeer);
  push({{"name", "printer_request"}, {"id", 7}, {"path", "/tmp/job.pdf"}});
  ASSERT_NE(top(), nullptr);
  ASSERT_NE(button(top(), "OK"), nullptr);
  button(top(), "OK")->on_pressed();
  settle();
  const json answers = backdoor->calls_of("session_printer_response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["args"]["id"], 7);
  EXPECT_EQ(answers[0]["args"]["path"], "/tmp/job.pdf");
  EXPECT_EQ(answers[0]["args"]["printerName"], "Lab");
  EXPECT_EQ(top(), nullptr);

  // Cancel tells the core nothing.
  push({{"name", "printer_request"}, {"id", 8}, {"path", "/tmp/other.pdf"}});
  ASSERT_NE(button(top(), "Cancel"), nullptr);
  button(top(), "Cancel")->on_pressed();
  settle();
  EXPECT_EQ(calls("session_printer_response"), 1u);

  // A selected printer that is gone: the default printer, and both stored choices fall back.
  set_local("printer-selected-name", "Gone");
  push({{"name", "printer_request"}, {"id", 9}, {"path", "/tmp/third.pdf"}});
  settle();
  EXPECT_EQ(impl->mainGetLocalOption("printer-incomming-job-action").value_or("?"), "");
  // The stored name falls back to the first scripted printer, "Office", and the action to empty.
  // The answer itself names no printer, which leaves the job to the default one.
  EXPECT_EQ(impl->mainGetLocalOption("printer-selected-name").value_or("?"), "Office");
  button(top(), "OK")->on_pressed();
  settle();
  // Index 1 is the second answer, although this is the third job, because the cancelled one sent
  // none.
  EXPECT_EQ(backdoor->calls_of("session_printer_response")[1]["args"]["printerName"], "");
}

TEST_F(SessionAroundTest, TheScreenshotIsSavedWhereTheUserChoseOrDiscarded) {
  std::vector<std::string> asked;
  // Captured by reference and emptied later, so one hook plays both the user who picks a path and
  // the user who closes the file dialog.
  std::optional<std::string> chosen = "/tmp/shot.png";
  context.window.saveFile = [&](std::string title, std::string name,
                                std::string extension) -> runtime::Task<std::optional<std::string>> {
    asked.push_back(title + "|" + name + "|" + extension);
    co_return chosen;
  };
  start(kPeer);
  push({{"name", "screenshot"}, {"msg", ""}});
  ASSERT_NE(button(top(), "Save as..."), nullptr);
  button(top(), "Save as...")->on_pressed();
  settle();
  ASSERT_EQ(asked.size(), 1u);
  // The middle of the suggested name varies, so only its fixed start and end are checked. The
  // extension is passed separately and without a dot, hence ".png|png".
  EXPECT_TRUE(asked[0].starts_with("Save as...|screenshot_")) << asked[0];
  EXPECT_TRUE(asked[0].ends_with(".png|png")) << asked[0];
  const json told = backdoor->calls_of("session_handle_screenshot");
  ASSERT_EQ(told.size(), 1u);
  // The action is a code with an optional argument: "0:" followed by the path saves the picture,
  // and "2", expected below when no path was chosen, discards it.
  EXPECT_EQ(told[0]["args"]["action"], "0:/tmp/shot.png");
  // The stand-in core has no picture to write: its answer is shown as the save's error.
  auto shown = tags();
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& tag) {
    return tag.starts_with(sid() + "-custom-nook-nocancel-hasclose-error-Take screenshot");
  })) << (shown.empty() ? std::string("no dialog") : shown.front());
  // Removes the error dialog, so that top() is the new screenshot dialog after the next event.
  ffi->dialogManager().dismissAll();

  chosen.reset();
  push({{"name", "screenshot"}, {"msg", ""}});
  button(top(), "Save as...")->on_pressed();
  settle();
  ASSERT_EQ(calls("session_handle_screenshot"), 2u);
  EXPECT_EQ(backdoor->calls_of("session_handle_screenshot")[1]["args"]["action"], "2");
}

// --- the window state's service status ------------------------------------------------------------------------

TEST(StateGlobalStatus, TheConnectionStatusSetsTheServiceStatusAndTheVideoConnections) {
  // All rows run against one state, so their order matters. A video count that is absent or not a
  // number keeps the previous one: 2 survives the second row and the text "3" in the third, until
  // the fourth sets 0. A status of 1 is ready and 0 is connecting; -1, 5 and a missing status all
  // give notReady.
  struct Case {
    const char* text;
    bool ok;
    SvcStatus status;
    int64_t videos;
  } cases[] = {
      {R"({"status_num": 1, "video_conn_count": 2})", true, SvcStatus::ready, 2},
      {R"({"status_num": 0})", true, SvcStatus::connecting, 2},
      {R"({"status_num": -1, "video_conn_count": "3"})", true, SvcStatus::notReady, 2},
      {R"({"status_num": 5, "video_conn_count": 0})", true, SvcStatus::notReady, 0},
      {R"({"status_num": 1})", true, SvcStatus::ready, 0},
      {R"({"video_conn_count": 4})", true, SvcStatus::notReady, 4},
      {R"([1])", false, SvcStatus::notReady, 4},
      {"not json", false, SvcStatus::notReady, 4},
  };
  StateGlobal state;
  EXPECT_EQ(state.svcStatus.get(), SvcStatus::notReady);
  EXPECT_EQ(state.videoConnCount.get(), 0);
  state.svcStatus.set(SvcStatus::ready);
  for (const Case& c : cases) {
    // Kept for the rows that fail to decode: they must change neither the status nor the video
    // count, so the old status is the expected one.
    const SvcStatus before = state.svcStatus.get();
    EXPECT_EQ(state.applyConnectStatus(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(state.svcStatus.get(), c.ok ? c.status : before) << c.text;
    EXPECT_EQ(state.videoConnCount.get(), c.videos) << c.text;
  }
  EXPECT_EQ(to_text(SvcStatus::connecting), "SvcStatus.connecting");
}

}  // namespace
}  // namespace velmora::ui::models
