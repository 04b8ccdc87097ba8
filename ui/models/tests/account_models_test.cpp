// The user and device-group models against the Python account server, on both roads of the HTTP service: logins
// of each kind, the current-user refresh and its 401/400/error answers, the three paged pulls, the cache in the core
// (read back by Python's json) and the resets.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "account_server_fixture.hpp"
#include "velmora/ui/models/group_model.hpp"
#include "velmora/ui/models/user_model.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using utils::testing::AccountServerFixture;

class AccountModels : public AccountServerFixture, public ::testing::WithParamInterface<bool> {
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
    env.platform = &ffi;
    env.handleEvent = [this](const json& event) {
      events.push_back(event);
      // The tab lists' handlers do not wait: the registry runs them here.
      auto handled = ffi.tryHandle(runtime::Value::Map{{"name", runtime::Value(event["name"].get<std::string>())}});
      EXPECT_TRUE(handled.is_ready());
    };
    user = std::make_unique<UserModel>(env);
    groups = std::make_unique<GroupModel>(env, *user);
    user->setOtherModels(UserModel::OtherModels{
        [this]() -> runtime::Task<void> { ++book_pulls; co_return; },
        [this] { return groups->pull(true); },
        [this]() -> runtime::Task<void> { ++book_resets; co_return; },
        [this] { return groups->reset(); },
    });
  }
  void TearDown() override {
    groups.reset();
    user.reset();
    AccountServerFixture::TearDown();
  }

  std::string local(const std::string& key) { return impl->mainGetLocalOption(key).value_or("<failed>"); }
  void set_local(const std::string& key, const std::string& value) {
    auto set = impl->mainSetLocalOption(key, value);
    ASSERT_TRUE(await(set));
  }
  // The login as the login dialog completes it: the token stored.
  void log_in_as(const std::string& name, const std::string& password) {
    utils::LoginRequest request;
    request.username = name;
    request.password = password;
    auto answer = run(user->login(request));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answer->access_token);
    set_local("access_token", *answer->access_token);
  }
  std::filesystem::path core_file(const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (entry.path().filename() == name) return entry.path();
    }
    return {};
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : received()) n += entry["path"] == path;
    return n;
  }

  AccountProcessState process;
  PlatformFFI ffi{PlatformFfiEnvironment{scheduler, {}, {}, {}, {}, [](const std::string&) {}}};
  AccountEnv env;
  std::unique_ptr<UserModel> user;
  std::unique_ptr<GroupModel> groups;
  std::vector<std::string> debug_lines, notices;
  std::vector<json> events;
  int book_pulls = 0, book_resets = 0;
};

TEST_P(AccountModels, PasswordLoginTakesTheUserOverAndSendsTheDevice) {
  auto device = impl->mainGetLoginDeviceInfo();
  ASSERT_TRUE(device);
  log_in_as("ada", "lovelace");
  EXPECT_EQ(user->userName.get(), "ada");
  EXPECT_EQ(user->displayName.get(), "Ada L.");
  EXPECT_EQ(user->avatar.get(), "a.png");
  EXPECT_TRUE(user->isAdmin.get());
  EXPECT_EQ(user->accountLabelWithHandle(), "Ada L. (@ada)");
  settle();
  // The stored form: no e-mail address, no administrator flag.
  EXPECT_EQ(json::parse(local("user_info")), json::parse(R"({"name":"ada","display_name":"Ada L.","avatar":"a.png","status":1})"));
  const json log = received();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/login");
  EXPECT_EQ(log[0]["order"], json::array({"username", "password", "id", "uuid", "autoLogin", "type", "deviceInfo"}));
  EXPECT_EQ(log[0]["json"]["type"], "account");
  EXPECT_EQ(log[0]["json"]["autoLogin"], true);
  auto id = impl->mainGetMyId();
  EXPECT_EQ(log[0]["json"]["id"], await(id).value_or("?"));
  EXPECT_EQ(log[0]["json"]["deviceInfo"], json::parse(*device));
  for (const std::string& line : debug_lines) {
    EXPECT_EQ(line.find("lovelace"), std::string::npos) << "a password in the log: " << line;
    EXPECT_EQ(line.find("token-"), std::string::npos) << "a token in the log: " << line;
  }
}

TEST_P(AccountModels, SecondStepLoginsWithAnEmailedOrAuthenticatorCode) {
  struct Case {
    std::string name, password, tfa_type, code;
  };
  const Case cases[] = {{"bob", "builder", "email_check", "246810"}, {"cy", "pher", "tfa_check", "135791"}};
  for (const Case& c : cases) {
    run(user->reset(false));
    clear_received();
    utils::LoginRequest first;
    first.username = c.name;
    first.password = c.password;
    auto step = run(user->login(first));
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(step->type, "email_check");
    EXPECT_EQ(step->tfa_type, c.tfa_type);
    ASSERT_TRUE(step->secret);
    EXPECT_EQ(user->userName.get(), "") << "no user before the second step";

    utils::LoginRequest second;
    second.username = c.name;
    second.type = "email_code";
    (c.tfa_type == "tfa_check" ? second.tfaCode : second.verificationCode) = c.code;
    second.secret = step->secret;
    auto done = run(user->login(second));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->type, "access_token");
    EXPECT_EQ(user->userName.get(), c.name);
    const json log = received();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["json"]["type"], "email_code");
    EXPECT_EQ(log[1]["json"]["secret"], *step->secret);
    EXPECT_EQ(log[1]["json"].contains("password"), false);
  }
  // A wrong code and a wrong password are the server's errors with status 0.
  utils::LoginRequest wrong;
  wrong.username = "ada";
  wrong.password = "nope";
  auto refused = run(user->login(wrong));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().refused);
  EXPECT_EQ(*refused.error().refused, (utils::RequestException{0, "Wrong user name or password"}));
  // A non-200 answer that is no JSON: a red notice with the status, and the decoder's failure.
  inject({{"path", "/api/login"}, {"status", 502}, {"body", "<html>bad gateway</html>"}});
  auto garbled = run(user->login(wrong));
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().refused);
  EXPECT_EQ(notices, std::vector<std::string>{"HTTP 502"});
}

TEST_P(AccountModels, RefreshWithoutATokenSendsNothingButPullsTheOthers) {
  clear_received();
  run(user->refreshCurrentUser());
  EXPECT_EQ(received().size(), 0u);
  EXPECT_EQ(book_pulls, 1);
  EXPECT_FALSE(groups->initialized()) << "no account: the group pull does nothing";
}

TEST_P(AccountModels, RefreshReadsTheCurrentUserAndPullsTheGroups) {
  set_state({{"users", json::array({{{"name", "bob"}}, {{"name", "ada"}, {"display_name", "Ada"}}})},
             {"peers", json::array({{{"id", "111"}, {"user_name", "ada"}, {"info", {{"os", "Windows / 10.0.19045"},
                                                                                    {"device_name", "desk"},
                                                                                    {"username", "al"}}}}})},
             {"device_groups", json::array({{{"name", "zeta"}}, {{"name", "alpha"}}})}});
  log_in_as("ada", "lovelace");
  clear_received();
  run(user->refreshCurrentUser());
  EXPECT_EQ(requests_to("/api/currentUser"), 1u);
  EXPECT_TRUE(groups->initialized());
  ASSERT_EQ(groups->users.get().size(), 2u);
  EXPECT_EQ(groups->users.get()[0].name, "ada") << "the logged-in user first";
  ASSERT_EQ(groups->deviceGroups.get().size(), 2u);
  EXPECT_EQ(groups->deviceGroups.get()[0].name, "alpha");
  ASSERT_EQ(groups->peers.get().size(), 1u);
  EXPECT_EQ(groups->peers.get()[0].platform, "Windows");
  EXPECT_EQ(groups->peers.get()[0].loginName, "ada");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json({{"name", "load_group_peers"}}));
  ASSERT_EQ(groups->peersModel->peers().size(), 1u) << "the accessible-devices tab's list follows the pull";
  EXPECT_EQ(groups->peersModel->peers()[0].id, "111");
  settle();
  // The cache as Python's json reads it: the login's token, the group-cache forms, mode 0600.
  const auto file = core_file("group_cache.json");
  ASSERT_FALSE(file.empty()) << "no group cache in the core's folder";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto read = velmora::testing::run_python(
      "import json,sys; d=json.load(open(sys.argv[1]), object_pairs_hook=lambda p: dict(p, _order=[k for k,_ in p]));"
      "print(json.dumps([d['_order'], d['peers'][0]['_order'], d['peers'][0]['loginName'], d['users'][0]['_order']]))",
      {file.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(json::parse(read.out),
            json::parse(R"([["access_token","device_groups","users","peers"],
                            ["id","username","hostname","platform","loginName","device_group_name"], "ada",
                            ["name","display_name"]])"));
  // A later start of the window finds the lists of this login in the cache.
  GroupModel later(env, *user);
  run(later.loadCache());
  ASSERT_EQ(later.peers.get().size(), 1u);
  EXPECT_EQ(later.peers.get()[0].loginName, "ada");
  EXPECT_EQ(later.users.get().size(), 2u);
}

TEST_P(AccountModels, ExpiredAndRefusedLoginsResetTheAccount) {
  struct Case {
    int status;
    bool others_reset;
  };
  for (const Case c : {Case{401, true}, Case{400, false}}) {
    log_in_as("ada", "lovelace");
    run(user->refreshCurrentUser());
    settle();
    ASSERT_FALSE(core_file("group_cache.json").empty());
    const int resets_before = book_resets;
    inject({{"path", "/api/currentUser"}, {"status", c.status}, {"body", R"({"error":"Unauthorized"})"}});
    run(user->refreshCurrentUser());
    settle();
    EXPECT_EQ(local("access_token"), "") << c.status;
    EXPECT_EQ(local("user_info"), "") << c.status;
    EXPECT_EQ(user->userName.get(), "") << c.status;
    EXPECT_FALSE(user->isAdmin.get()) << "the next account starts without the last one's flag";
    EXPECT_EQ(book_resets - resets_before, c.others_reset ? 1 : 0) << c.status;
    EXPECT_EQ(core_file("group_cache.json").empty(), c.others_reset) << c.status;
  }
}

TEST_P(AccountModels, AServerErrorKeepsTheStoredUserAndMarksIt) {
  log_in_as("ada", "lovelace");
  settle();
  inject({{"path", "/api/currentUser"}, {"status", 200}, {"body", R"({"error":"expired"})"}});
  run(user->refreshCurrentUser());
  EXPECT_EQ(user->userName.get(), "ada");
  EXPECT_TRUE(user->serverError.get());
  EXPECT_EQ(user->networkError.get(), "expired");
  EXPECT_FALSE(groups->initialized()) << "a network error holds the group pull back";
}

TEST_P(AccountModels, ASecondRefreshWhileOneRunsSendsNoSecondRequest) {
  log_in_as("ada", "lovelace");
  clear_received();
  inject({{"path", "/api/currentUser"}, {"delay", 0.5}});
  auto first = user->refreshCurrentUser();
  auto second = user->refreshCurrentUser();
  ASSERT_TRUE(drive(first));
  ASSERT_TRUE(drive(second));
  EXPECT_EQ(requests_to("/api/currentUser"), 1u);
}

TEST_P(AccountModels, GroupPullFailuresKeepTheListsAndExplain) {
  set_state({{"users", json::array({{{"name", "ada"}}})}, {"peers", json::array({{{"id", "1"}}})}});
  log_in_as("ada", "lovelace");
  run(groups->pull());
  ASSERT_EQ(groups->users.get().size(), 1u);
  inject({{"path", "/api/users"}, {"status", 200}, {"body", R"({"error":"Admin required!"})"}});
  run(groups->pull());
  EXPECT_EQ(groups->groupLoadError.get(), "[pull_group_failed_tip]: [upgrade_parlane_server_pro_to_{1.1.10}_tip]");
  EXPECT_EQ(groups->users.get().size(), 1u);
  EXPECT_EQ(groups->peers.get().size(), 1u);
  // An account the server disabled empties the lists.
  inject({{"path", "/api/peers"}, {"status", 200}, {"body", R"({"error":"User is Disabled"})"}});
  run(groups->pull());
  EXPECT_TRUE(groups->users.get().empty());
  EXPECT_TRUE(groups->peers.get().empty());
  // Online marks survive a pull; a non-forced pull after one sends nothing.
  run(groups->pull());
  auto marked = groups->peers.get();
  ASSERT_EQ(marked.size(), 1u);
  marked[0].online = true;
  groups->peers.set(marked);
  run(groups->pull());
  EXPECT_TRUE(groups->peers.get()[0].online);
  clear_received();
  run(groups->pull(false));
  EXPECT_EQ(received().size(), 0u);
}

TEST_P(AccountModels, A401FromTheDevicesLogsOutAndDeletesTheCache) {
  log_in_as("ada", "lovelace");
  run(groups->pull());
  settle();
  ASSERT_FALSE(core_file("group_cache.json").empty());
  inject({{"path", "/api/peers"}, {"status", 401}, {"body", R"({"error":"Unauthorized"})"}});
  run(groups->pull());
  settle();
  EXPECT_EQ(local("access_token"), "");
  EXPECT_TRUE(core_file("group_cache.json").empty());
  EXPECT_FALSE(groups->initialized());
}

TEST_P(AccountModels, LogoutTellsTheServerAndForgetsInEveryCase) {
  log_in_as("ada", "lovelace");
  clear_received();
  inject({{"path", "/api/logout"}, {"delay", 5}});  // longer than the logout waits
  run(user->logOut());
  EXPECT_EQ(local("access_token"), "");
  EXPECT_EQ(user->userName.get(), "");
  const json log = received();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/logout");
  EXPECT_EQ(log[0]["order"], json::array({"id", "uuid"}));
}

TEST_P(AccountModels, LoginOptionsComeFromTheServer) {
  set_state({{"login_options", json::array({"oidc/google", R"(common-oidc/[{"name":"okta"}])", "oidc/github"})}});
  auto options = run(user->queryOidcLoginOptions());
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(*options, (std::vector<utils::OidcProvider>{{"okta", std::nullopt}}));
}

INSTANTIATE_TEST_SUITE_P(BothRoads, AccountModels, ::testing::Values(true, false),
                         [](const auto& road) { return road.param ? "ThroughTheCore" : "UiClient"; });

}  // namespace
}  // namespace velmora::ui::models
