// The account family of the stand-in core, driven through the bridge as the account page and the settings call it.
// The provider sign-in runs against a Python http.server on loopback that records each request (method, path, the
// query as urllib.parse reads it, headers, JSON body) and answers as the test scripted; what the core hands back,
// and what it stores in the configuration files, is read by Python (json, tomllib, hashlib, base64, socket).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

json python_json(const std::string& code, const std::vector<std::string>& args = {}, const std::string& input = {}) {
  auto python = velmora::testing::run_python(code, args, input);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  return python.exit_code == 0 ? json::parse(python.out) : json();
}

// One scripted answer of the account server.
json reply(json value, int status = 200) { return {{"status", status}, {"json", std::move(value)}}; }
json text_reply(const std::string& body, int status) { return {{"status", status}, {"body", body}}; }

class AccountFamily : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    port_file = (dir.path() / "port").string();
    record_file = (dir.path() / "requests.jsonl").string();
    script_file = (dir.path() / "script.json").string();
    script(json::object());
    ASSERT_NO_FATAL_FAILURE(start_oracle(server, "account_server.py", port_file, {record_file, script_file}, api_port));
    base = "http://127.0.0.1:" + std::to_string(api_port);
    // Blanks and a trailing "/" are not part of the address the requests are made to.
    set_api_server(" " + base + "/ ");
  }

  // Starts a Python server of tests/oracles and reads the port it listens on.
  static void start_oracle(std::unique_ptr<velmora::testing::BackgroundProcess>& process, const std::string& name,
                           const std::string& port_file, const std::vector<std::string>& args, int& port) {
    std::vector<std::string> argv{velmora::testing::debian_python(),
                                  (velmora::testing::component_dir() / "tests/oracles" / name).string(), port_file};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<velmora::testing::BackgroundProcess>(argv);
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    ASSERT_TRUE(in >> port) << name << " did not start";
  }
  void script(const json& answers) const { velmora::testing::write_file(script_file, answers.dump()); }
  void set_api_server(const std::string& address) {
    auto set = impl->mainSetOption("api-server", address);
    ASSERT_TRUE(await(set));
  }
  std::vector<json> requests() const { return json_lines(record_file); }
  static std::vector<json> json_lines(const std::string& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // A reply that the core posts from its own threads once the account server answered (real time: the server is a
  // real process); bounded at 10 s.
  template <class T>
  T await_server(runtime::Task<T>& task) {
    for (int i = 0; i < 1000 && !task.is_ready(); ++i) {
      settle();
      if (!task.is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(task.is_ready()) << "the core did not answer after the account server did";
    return std::move(task.result());
  }
  // The sign-in state as Python's json reads it (null for the empty text).
  json sign_in_state() {
    auto read = impl->mainAccountAuthResult();
    auto text = await_server(read);
    if (!text) {
      ADD_FAILURE() << text.error().message;
      return nullptr;
    }
    if (text->empty()) return nullptr;
    return python_json("import json, sys\nv = json.loads(sys.stdin.read())\nprint(json.dumps({'keys': list(v), 'value': v}))\n",
                       {}, *text);
  }
  std::string my_id() {
    auto id = impl->mainGetMyId();
    auto value = await(id);
    return value ? *value : std::string();
  }
  std::string uuid() {
    auto id = impl->mainGetUuid();
    auto value = await(id);
    return value ? *value : std::string();
  }

  velmora::testing::TempDir dir;
  std::string port_file, record_file, script_file, base;
  int api_port = 0;
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
};

TEST_F(AccountFamily, AProviderSignInAsksTheAccountServerAndHandsOverItsLoginAnswer) {
  const json login_answer = {{"access_token", "t0ken-of-ada"}, {"type", "access_token"}, {"user", {{"name", "ada"}}}};
  script({{"/api/oidc/auth", json::array({reply({{"code", "c 1&2"}, {"url", "https://idp.test/authorize?state=7"}})})},
          {"/api/oidc/auth-query", json::array({reply(json::object()), reply(login_answer)})}});

  auto cancel = impl->mainAccountAuthCancel();
  ASSERT_TRUE(await(cancel));
  EXPECT_TRUE(sign_in_state().is_null()) << "no attempt yet: the empty text";
  auto start = impl->mainAccountAuth("github");
  auto started = await_server(start);
  ASSERT_TRUE(started) << started.error().message;

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/api/oidc/auth");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  const json body =
      python_json("import json, sys\nv = json.loads(sys.stdin.read())\nprint(json.dumps({'keys': list(v), 'value': v}))\n",
                  {}, sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["keys"], json::array({"op", "id", "uuid", "deviceInfo"}));
  EXPECT_EQ(body["value"]["op"], "github");
  EXPECT_EQ(body["value"]["id"], my_id());
  EXPECT_EQ(body["value"]["uuid"], uuid());
  auto device = impl->mainGetLoginDeviceInfo();
  ASSERT_TRUE(device);
  EXPECT_EQ(body["value"]["deviceInfo"], json::parse(*device));

  // The user has not finished at the provider: the page to open, nothing more.
  json state = sign_in_state();
  EXPECT_EQ(state["keys"], json::array({"state_msg", "failed_msg", "url", "url_launched"}));
  EXPECT_EQ(state["value"]["state_msg"], "Waiting account auth");
  EXPECT_EQ(state["value"]["failed_msg"], "");
  EXPECT_EQ(state["value"]["url"], "https://idp.test/authorize?state=7");
  EXPECT_EQ(state["value"]["url_launched"], false);
  sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["method"], "GET");
  EXPECT_EQ(sent[1]["path"], "/api/oidc/auth-query");
  EXPECT_EQ(sent[1]["query"], (json{{"code", {"c 1&2"}}, {"id", {my_id()}}, {"uuid", {uuid()}}}));

  // Signed in: the login answer as the server gave it; later reads ask the server no more.
  state = sign_in_state();
  EXPECT_EQ(state["value"]["auth_body"], login_answer);
  EXPECT_EQ(sign_in_state()["value"]["auth_body"], login_answer);
  EXPECT_EQ(requests().size(), 3u);

  // A cancel forgets the attempt, token included.
  cancel = impl->mainAccountAuthCancel();
  ASSERT_TRUE(await(cancel));
  EXPECT_TRUE(sign_in_state().is_null());
}

TEST_F(AccountFamily, WhatTheAccountServerRefusesOrGarblesIsAFailedSignIn) {
  const json start_ok = json::array({reply({{"code", "c1"}, {"url", "https://idp.test/a"}})});
  struct Case {
    const char* name;
    json start, query;
    std::string start_error;  // empty: the start succeeds
    std::string failed_msg;
  } cases[] = {
      {"refused start", json::array({reply({{"error", "op not allowed"}}, 401)}), json::array(), "op not allowed",
       "op not allowed"},
      {"start without a web address", json::array({reply({{"code", "c1"}, {"url", "file:///etc/passwd"}})}),
       json::array(), "the account server gave no web address to sign in at",
       "the account server gave no web address to sign in at"},
      {"start without a code", json::array({reply({{"url", "https://idp.test/a"}})}), json::array(),
       "the account server gave no sign-in code", "the account server gave no sign-in code"},
      {"text instead of JSON", json::array({text_reply("Bad gateway", 502)}), json::array(), "HTTP 502, Bad gateway",
       "HTTP 502, Bad gateway"},
      {"provider refused", start_ok, json::array({reply({{"error", "denied by the provider"}})}), "",
       "denied by the provider"},
      {"empty token", start_ok, json::array({reply({{"access_token", ""}})}), "",
       "the account server's login answer has no access token"},
      {"query status without error", start_ok, json::array({reply(json::object(), 500)}), "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"/api/oidc/auth", c.start}, {"/api/oidc/auth-query", c.query}});
    auto start = impl->mainAccountAuth("okta");
    auto started = await_server(start);
    if (c.start_error.empty()) {
      ASSERT_TRUE(started) << started.error().message;
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, c.start_error);
    }
    const json state = sign_in_state();
    EXPECT_EQ(state["value"]["failed_msg"], c.failed_msg);
    EXPECT_FALSE(state["value"].contains("auth_body"));
  }

  // No account server, or one nobody listens on: the start fails, and nothing is asked.
  const std::size_t asked = requests().size();
  for (const std::string& address : {std::string("  "), std::string("http://127.0.0.1:1")}) {
    set_api_server(address);
    auto start = impl->mainAccountAuth("okta");
    auto started = await_server(start);
    EXPECT_FALSE(started) << address;
  }
  EXPECT_EQ(requests().size(), asked);
  auto unnamed = impl->mainAccountAuth("");
  EXPECT_FALSE(await(unnamed));
}

TEST_F(AccountFamily, ACancelWhileTheServerIsAnsweringEndsTheAttempt) {
  json slow = reply({{"code", "c1"}, {"url", "https://idp.test/a"}});
  slow["delay"] = 0.3;
  script({{"/api/oidc/auth", json::array({slow})}});
  auto start = impl->mainAccountAuth("github");
  settle();
  auto cancel = impl->mainAccountAuthCancel();
  ASSERT_TRUE(await(cancel));
  auto started = await_server(start);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "CANCELLED");
  EXPECT_TRUE(sign_in_state().is_null()) << "the late answer does not bring the attempt back";
}

TEST_F(AccountFamily, DeviceInformationAndTheInstallationIdAreWhatPythonExpects) {
  auto device = impl->mainGetLoginDeviceInfo();
  ASSERT_TRUE(device);
  const json checked = python_json(
      "import json, socket, sys\nv = json.loads(sys.stdin.read())\n"
      "print(json.dumps({'keys': list(v), 'host': v['name'] == socket.gethostname(), 'os': v['os'], 'type': v['type']}))\n",
      {}, *device);
  EXPECT_EQ(checked, (json{{"keys", {"os", "type", "name"}}, {"host", true}, {"os", "linux"}, {"type", "client"}}));

  // The installation id: 32 bytes of a one-way hash (the machine key source it comes from stays here), the same on
  // every call; the device id is a number.
  const std::string first = uuid();
  EXPECT_EQ(uuid(), first);
  EXPECT_EQ(python_json("import base64, sys\nprint(len(base64.b64decode(sys.argv[1], validate=True)))\n", {first}), 32);
  const std::string id = my_id();
  EXPECT_EQ(python_json("import json, sys\nprint(json.dumps(sys.argv[1].isdigit()))\n", {id}), true) << id;
}

TEST_F(AccountFamily, TheFingerprintIsTheHashOfThePublicKeyTheStoreKeeps) {
  auto read = impl->mainGetFingerprint();
  auto fingerprint = await(read);
  ASSERT_TRUE(fingerprint) << fingerprint.error().message;
  // The key pair is written by a background thread: Python waits for it (bounded) and hashes the public key.
  const json expected = python_json(
      "import glob, hashlib, json, sys, time, tomllib\n"
      "for _ in range(200):\n"
      "    for path in glob.glob(sys.argv[1] + '/**/*.toml', recursive=True):\n"
      "        with open(path, 'rb') as f:\n"
      "            record = tomllib.load(f)\n"
      "        if len(record.get('key_pair', [])) == 2 and record['key_pair'][1]:\n"
      "            digest = hashlib.sha256(bytes(record['key_pair'][1])).hexdigest()\n"
      "            print(json.dumps(' '.join(digest[i:i + 4] for i in range(0, 64, 4))))\n"
      "            sys.exit(0)\n"
      "    time.sleep(0.025)\n"
      "sys.exit('no key pair was stored')\n",
      {home.path().string()});
  EXPECT_EQ(*fingerprint, expected);
}

TEST_F(AccountFamily, AvatarAddressesAndTheBuildsAccountSwitches) {
  struct Avatar {
    std::string avatar, resolved;
  } avatars[] = {{"/avatar/1.png", base + "/avatar/1.png"},
                 {"avatar/2.png", base + "/avatar/2.png"},
                 {"https://cdn.test/a.png", "https://cdn.test/a.png"},
                 {"data:image/png;base64,AA==", "data:image/png;base64,AA=="},
                 {"", ""}};
  for (const auto& a : avatars) {
    auto resolved = impl->mainResolveAvatarUrl(a.avatar);
    ASSERT_TRUE(resolved) << a.avatar;
    EXPECT_EQ(*resolved, a.resolved) << a.avatar;
  }
  set_api_server("");
  auto alone = impl->mainResolveAvatarUrl("/avatar/1.png");
  EXPECT_EQ(alone ? *alone : std::string("<failed>"), "/avatar/1.png");

  struct Switch {
    const char* key;
    CoreResult<bool> (ParlaneImpl::*read)();
  } switches[] = {{"disable-account", &ParlaneImpl::isDisableAccount},
                  {"disable-ab", &ParlaneImpl::isDisableAb},
                  {"disable-group-panel", &ParlaneImpl::isDisableGroupPanel}};
  for (const auto& s : switches) {
    for (const auto& [value, on] : {std::pair{"", false}, std::pair{"Y", true}, std::pair{"y", false}}) {
      backdoor->parlane_test_set_buildin_option(s.key, value);
      auto answer = (impl.get()->*s.read)();
      ASSERT_TRUE(answer) << s.key;
      EXPECT_EQ(*answer, on) << s.key << "=" << value;
    }
    backdoor->parlane_test_set_buildin_option(s.key, "");
  }
}

TEST_F(AccountFamily, ProxySettingsAreKeptWithTheirPasswordProtected) {
  auto socks = impl->mainGetSocks();
  auto none = await(socks);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto status = impl->mainGetProxyStatus();
  EXPECT_EQ(await(status).value_or(true), false);

  auto set = impl->mainSetSocks("socks5://127.0.0.1:1080", "ada", "pr0xy-secret");
  ASSERT_TRUE(await(set));
  socks = impl->mainGetSocks();
  auto kept = await(socks);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"socks5://127.0.0.1:1080", "ada", "pr0xy-secret"}));
  status = impl->mainGetProxyStatus();
  EXPECT_EQ(await(status).value_or(false), true);
  // In the files: address and user as typed, the password in protected form only.
  const json stored = python_json(
      "import glob, json, sys, tomllib\n"
      "found = {}\n"
      "for path in glob.glob(sys.argv[1] + '/**/*', recursive=True):\n"
      "    try:\n"
      "        text = open(path, 'rb').read()\n"
      "    except IsADirectoryError:\n"
      "        continue\n"
      "    if b'pr0xy-secret' in text:\n"
      "        found['clear'] = path\n"
      "    if path.endswith('.toml') and 'socks' in tomllib.loads(text.decode()):\n"
      "        found['socks'] = tomllib.loads(text.decode())['socks']\n"
      "print(json.dumps(found))\n",
      {home.path().string()});
  EXPECT_FALSE(stored.contains("clear")) << stored.dump();
  ASSERT_TRUE(stored.contains("socks")) << stored.dump();
  EXPECT_EQ(stored["socks"]["proxy"], "socks5://127.0.0.1:1080");
  EXPECT_EQ(stored["socks"]["username"], "ada");
  EXPECT_TRUE(stored["socks"]["password"].get<std::string>().starts_with("00")) << stored.dump();

  // An empty address removes the proxy.
  set = impl->mainSetSocks("", "", "");
  ASSERT_TRUE(await(set));
  socks = impl->mainGetSocks();
  auto cleared = await(socks);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  status = impl->mainGetProxyStatus();
  EXPECT_EQ(await(status).value_or(true), false);
}

TEST_F(AccountFamily, PasswordsFollowTheOptionsAndAreNeverStoredInClear) {
  struct Length {
    std::string option;
    std::size_t length;
    std::string numeric;
  } lengths[] = {{"", 6, ""}, {"8", 8, ""}, {"10", 10, "Y"}, {"7", 6, ""}};
  for (const auto& l : lengths) {
    auto set = impl->mainSetOption("temporary-password-length", l.option);
    ASSERT_TRUE(await(set));
    set = impl->mainSetOption("allow-numeric-one-time-password", l.numeric);
    ASSERT_TRUE(await(set));
    auto update = impl->mainUpdateTemporaryPassword();
    ASSERT_TRUE(await(update));
    auto read = impl->mainGetTemporaryPassword();
    auto password = await(read);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), l.length) << l.option;
    const std::string alphabet = l.numeric == "Y" ? "0123456789" : "23456789abcdefghijkmnpqrstuvwxyz";
    EXPECT_EQ(password->find_first_not_of(alphabet), std::string::npos) << *password;
    auto again = impl->mainGetTemporaryPassword();
    EXPECT_EQ(await(again).value_or(""), *password) << "the same until it is renewed";
  }

  auto store = impl->mainSetPermanentPasswordWithResult("Str0ngPassw0rd");
  EXPECT_EQ(await(store).value_or(false), true);
  auto set_flag = impl->mainGetCommonSync("permanent-password-set");
  EXPECT_EQ(set_flag.value_or(""), "true");
  const json files = python_json(
      "import glob, json, sys, tomllib\n"
      "found = {'clear': [], 'password': None}\n"
      "for path in glob.glob(sys.argv[1] + '/**/*', recursive=True):\n"
      "    try:\n"
      "        text = open(path, 'rb').read()\n"
      "    except IsADirectoryError:\n"
      "        continue\n"
      "    if b'Str0ngPassw0rd' in text:\n"
      "        found['clear'].append(path)\n"
      "    if path.endswith('.toml') and 'password' in tomllib.loads(text.decode()):\n"
      "        found['password'] = tomllib.loads(text.decode())['password']\n"
      "print(json.dumps(found))\n",
      {home.path().string()});
  EXPECT_TRUE(files["clear"].empty()) << files.dump();
  ASSERT_TRUE(files["password"].is_string()) << files.dump();
  EXPECT_TRUE(files["password"].get<std::string>().starts_with("01")) << "hash storage";

  // The empty text removes the permanent password.
  store = impl->mainSetPermanentPasswordWithResult("");
  EXPECT_EQ(await(store).value_or(false), true);
  set_flag = impl->mainGetCommonSync("permanent-password-set");
  EXPECT_EQ(set_flag.value_or(""), "false");

  // A build that fixes the permanent password refuses the change: false, and nothing stored.
  backdoor->parlane_test_set_buildin_option("disable-change-permanent-password", "Y");
  store = impl->mainSetPermanentPasswordWithResult("An0therPassw0rd");
  EXPECT_EQ(await(store).value_or(true), false);
  set_flag = impl->mainGetCommonSync("permanent-password-set");
  EXPECT_EQ(set_flag.value_or(""), "false");
  backdoor->parlane_test_set_buildin_option("disable-change-permanent-password", "");

  // Administrator rights need the system's own dialog: a clear failure, never a pass.
  auto admin = impl->mainCheckSuperUserPermission();
  auto proved = await(admin);
  ASSERT_FALSE(proved);
  EXPECT_EQ(proved.error().code, "NOT_SUPPORTED");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing

namespace velmora::ui::bridge::testing {
namespace {

TEST_F(AccountFamily, TheCoresRequestsGoThroughTheConfiguredProxyOrFail) {
  const std::string proxy_port_file = (dir.path() / "proxy-port").string();
  const std::string proxy_record = (dir.path() / "proxy.jsonl").string();
  std::unique_ptr<velmora::testing::BackgroundProcess> proxy;
  int proxy_port = 0;
  ASSERT_NO_FATAL_FAILURE(start_oracle(proxy, "socks5_proxy.py", proxy_port_file, {proxy_record}, proxy_port));
  script({{"/api/oidc/auth", json::array({reply({{"code", "c1"}, {"url", "https://idp.test/a"}})})},
          {"/api/currentUser", json::array({reply({{"name", "ada"}})})}});

  struct Case {
    std::string proxy, user, password;
    json expected_user;
  } cases[] = {{"127.0.0.1:" + std::to_string(proxy_port), "ada", "pr0xy-secret", "ada"},
               {"socks5h://127.0.0.1:" + std::to_string(proxy_port), "", "", nullptr}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto set = impl->mainSetSocks(c.proxy, c.user, c.password);
    ASSERT_TRUE(await(set));
    // The sign-in's own request, and a request the user interface hands to the core.
    auto start = impl->mainAccountAuth("github");
    auto started = await_server(start);
    ASSERT_TRUE(started) << started.error().message;
    const std::string url = base + "/api/currentUser";
    auto sent = impl->mainHttpRequest(url, "post", "{}", "{}");
    ASSERT_TRUE(await(sent));
    std::optional<std::string> answer = " ";
    for (int i = 0; i < 1000 && answer && *answer == " "; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto status = impl->mainGetHttpStatus(url);
      auto value = await(status);
      ASSERT_TRUE(value);
      answer = *value;
    }
    ASSERT_TRUE(answer && *answer != " ");
    EXPECT_EQ(json::parse(*answer)["status_code"], 200);
    const auto connections = json_lines(proxy_record);
    ASSERT_EQ(connections.size(), seen + 2);
    for (std::size_t i = seen; i < connections.size(); ++i) {
      EXPECT_EQ(connections[i]["user"], c.expected_user);
      if (!c.user.empty()) {
        EXPECT_EQ(connections[i]["password"], c.password);
      }
      EXPECT_EQ(connections[i]["host"], "127.0.0.1");
      EXPECT_EQ(connections[i]["port"], api_port);
    }
    seen = connections.size();
  }

  // A proxy that does not answer fails the request: the core never goes around it.
  const std::size_t asked = requests().size();
  auto set = impl->mainSetSocks("127.0.0.1:1", "", "");
  ASSERT_TRUE(await(set));
  auto start = impl->mainAccountAuth("github");
  EXPECT_FALSE(await_server(start));
  EXPECT_EQ(requests().size(), asked);
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
