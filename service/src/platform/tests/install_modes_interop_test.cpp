// The install modes against a real agent (`Velmora --server` as a test uid), the stand-in ps and launchctl, and
// scripted who and id in the tool directory.
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include "daemon_fixture.hpp"
#include "service/config/app_name.hpp"
#include "service/config/protection.hpp"
#include "service/config/trusted_device.hpp"
#include "service/ipc/auth/checked_connect.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/updater/session_users.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::testing {
namespace {

constexpr std::uint32_t kUser = 4321;

class InstallModesTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // The real app in the bundle this time.
    install_app_for_console_user(kUser, user_home());
    if (HasFatalFailure()) return;
    // The tool directory: the stand-ins, and who and id scripted for one user at the console.
    fs::create_directories(tools());
    for (const char* tool : {"ps", "launchctl"}) fs::create_symlink(fs::path(VELMORA_TEST_TOOL_DIR) / tool, tools() / tool);
    script("who", "#!/bin/sh\necho 'tester   console  Dec 19 06:00'\n");
    script("id", "#!/bin/sh\n[ \"$1\" = -u ] && [ \"$2\" = tester ] && echo " + std::to_string(kUser) + "\n");
  }
  void TearDown() override {
    if (agent_) agent_->stop();
    DaemonTest::TearDown();
  }

  fs::path tools() const { return dir_.path() / "tools"; }
  fs::path user_home() const { return dir_.path() / "user-home"; }
  fs::path agent_socket() const { return root() / "tmp" / ("Velmora-" + std::to_string(kUser)) / "ipc"; }

  void script(const std::string& name, const std::string& text) {
    std::ofstream(tools() / name) << text;
    ::chmod((tools() / name).c_str(), 0755);
  }

  std::map<std::string, std::string> mode_environment() const {
    auto env = environment();
    env["VELMORA_TOOL_DIR"] = tools().string();
    return env;
  }

  // launchd's record of the user's agent, as the stand-in launchctl reads it.
  void record_agent(pid_t pid) {
    fs::create_directories(dir_.path() / "state");
    nlohmann::json state;
    state["domains"]["gui/" + std::to_string(kUser)]["services"]["com.quorvel.Velmora_server"]["pid"] = pid;
    std::ofstream(dir_.path() / "state/launchd.json") << state.dump();
  }

  // `no_display`: as in a session without a display, with DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset.
  void start_agent(std::map<std::string, std::string> extra = {}, bool no_display = false) {
    std::map<std::string, std::string> env = agent_environment(user_home());
    if (!no_display) env["QT_QPA_PLATFORM"] = "offscreen";
    env.merge(extra);
    std::vector<std::string> argv;
    if (no_display) argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                             "--clear-groups", (bundle() / "Velmora").string(), "--server"});
    agent_ = std::make_unique<velmora::testing::BackgroundProcess>(argv, env, "/dev/null",
                                                                   (dir_.path() / "agent.err").string());
    // The agent pulls the service's records before it serves: its pid in the pid file says both are done.
    ASSERT_TRUE(wait_for([&] { return read_text(agent_socket().string() + ".pid") == std::to_string(agent_->pid()); }))
        << "the agent did not start serving: " << read_text(dir_.path() / "agent.err");
    record_agent(agent_->pid());
  }

  velmora::testing::ProcessResult run_mode(const std::string& flag) {
    velmora::testing::ProcessOptions options;
    options.env = mode_environment();
    options.timeout = kUnderLoad;
    return velmora::testing::run_process({(bundle() / "service").string(), flag}, options);
  }

  // A message to the agent's main channel from Debian's python (that channel admits any peer the socket lets in).
  void tell_agent(const std::string& json) {
    velmora::testing::ProcessOptions options;
    auto result = velmora::testing::run_process(
        {velmora::testing::debian_python(), (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string(),
         agent_socket().string(), "tell", json, "send", R"({"t":"HasNoActiveConns","c":null})"},
        options);
    ASSERT_EQ(result.exit_code, 0) << result.err << "\nagent: " << read_text(dir_.path() / "agent.err");
  }

  // One request to the agent's main channel and its answer, from Debian's python.
  nlohmann::json ask_agent(const std::string& json) {
    auto result = velmora::testing::run_process(
        {velmora::testing::debian_python(), (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string(),
         agent_socket().string(), "send", json},
        velmora::testing::ProcessOptions{});
    EXPECT_EQ(result.exit_code, 0) << result.err << "\nagent: " << read_text(dir_.path() / "agent.err");
    return nlohmann::json::parse(result.out, nullptr, false);
  }

  // The root updater's question whether any session's agent has active connections, asked in this process with
  // this machine's tools, launchd record and console, as the updater asks it before it replaces the bundle.
  bool no_active_sessions() {
    ::setenv("VELMORA_TOOL_DIR", tools().c_str(), 1);
    ::setenv("VELMORA_STATE_DIR", (dir_.path() / "state").c_str(), 1);
    velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(root()));
    config::set_product_app_name();
    const bool idle = updater::no_active_sessions();
    velmora::paths::PlatformPaths::set_current(nullptr);
    ::unsetenv("VELMORA_TOOL_DIR");
    ::unsetenv("VELMORA_STATE_DIR");
    return idle;
  }

  std::unique_ptr<velmora::testing::BackgroundProcess> agent_;
};

TEST_F(InstallModesTest, TheAgentLearnsTheHardwareCodecsFromItsProbeChildAndAnswersThePlatformRows) {
  start_agent();
  EXPECT_EQ(ask_agent(R"({"t":"HwCodecConfig","c":null})"), nlohmann::json::parse(R"({"t":"HwCodecConfig","c":null})"));
  // The agent starts "Velmora --check-hwcodec-config", whose core sends back a configuration without codecs.
  tell_agent(R"({"t":"CheckHwcodec"})");
  nlohmann::json answer;
  EXPECT_TRUE(wait_for([&] {
    answer = ask_agent(R"({"t":"HwCodecConfig","c":null})");
    return answer.is_object() && answer["c"].is_string();
  })) << answer.dump() << "\nagent: " << read_text(dir_.path() / "agent.err");
  const nlohmann::json none = {{"signature", 0}, {"ram_encode", nlohmann::json::array()},
                               {"ram_decode", nlohmann::json::array()}};
  if (answer["c"].is_string()) {
    EXPECT_EQ(nlohmann::json::parse(answer["c"].get<std::string>()), none);
  }
  // The agent's file of the configuration, read by tomllib.
  const auto file = user_home() / "Library/Preferences/com.quorvel.Velmora/Velmora_hwcodec.toml";
  auto read = velmora::testing::run_python(
      "import json,sys,tomllib\nprint(json.dumps(json.loads(tomllib.load(open(sys.argv[1],'rb'))['config'])))",
      {file.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(nlohmann::json::parse(read.out), none);

  // The platform rows of the main channel: the permission status is the agent's own.
  auto status = ask_agent(R"({"t":"Config","c":["velmora-permission-status",null]})");
  ASSERT_TRUE(status.is_object()) << status;
  const auto permissions = nlohmann::json::parse(status["c"][1].get<std::string>());
  EXPECT_EQ(permissions["pid"], agent_->pid());
  EXPECT_EQ(permissions["screen"], true);  // the stand-in's built-in machine grants everything
  // And its capture check: the built-in display delivers a frame. The check gives a frame 450 ms and itself
  // 750 ms, which a busy machine can miss once; a display that never delivers fails every attempt.
  const auto captured = nlohmann::json::parse(R"({"t":"Config","c":["velmora-capture-check","true"]})");
  nlohmann::json check;
  for (int attempt = 0; attempt < 5 && check != captured; ++attempt) {
    check = ask_agent(R"({"t":"Config","c":["velmora-capture-check",null]})");
  }
  EXPECT_EQ(check, captured);
}

TEST_F(InstallModesTest, ReportsTheUsersAndWhetherTheirAgentsHaveSessions) {
  start_agent();
  for (const char* flag : {"--velmora-install-users", "--velmora-install-health", "--velmora-install-check"}) {
    SCOPED_TRACE(flag);
    auto result = run_mode(flag);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::to_string(kUser) + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(no_active_sessions());
  // A controlled session at the agent: the check refuses, the health report does not, and the updater waits.
  tell_agent(R"({"t":"ControllingSessionCount","c":1})");
  EXPECT_FALSE(no_active_sessions());
  auto check = run_mode("--velmora-install-check");
  EXPECT_EQ(check.exit_code, 42);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "VL_INSTALL_ACTIVE: 仍有远程会话，尚未停止服务\n");
  auto health = run_mode("--velmora-install-health");
  EXPECT_EQ(health.exit_code, 0) << health.err;
  EXPECT_EQ(health.out, std::to_string(kUser) + "\n");
  tell_agent(R"({"t":"ControllingSessionCount","c":0})");
  EXPECT_TRUE(no_active_sessions());
  // No agent on the session's socket: a session that cannot be asked counts as active.
  agent_->stop();
  agent_.reset();
  EXPECT_FALSE(no_active_sessions());
}

// The agent pushes the records after its own stores to the daemon, and an agent that starts pulls them from it.
TEST_F(InstallModesTest, AgentAndDaemonShareTheRecords) {
  start_daemon();
  start_agent();
  tell_agent(R"({"t":"Options","c":{"from-agent":"1"}})");
  auto option_in = [&](const fs::path& file) {
    return velmora::testing::run_python(
               "import sys, tomllib\n"
               "try:\n"
               "    print(tomllib.load(open(sys.argv[1], 'rb'))['options'].get('from-agent', ''))\n"
               "except FileNotFoundError:\n"
               "    print('')\n",
               {file.string()})
        .out;
  };
  const fs::path root_file = home() / "Library/Preferences/com.quorvel.Velmora/Velmora2.toml";
  EXPECT_TRUE(wait_for([&] { return option_in(root_file) == "1\n"; })) << log_text();
  agent_->stop();
  fs::remove_all(user_home() / "Library");
  start_agent();
  EXPECT_EQ(option_in(user_home() / "Library/Preferences/com.quorvel.Velmora/Velmora2.toml"), "1\n")
      << log_text() << read_text(dir_.path() / "agent.err");
}

// The agent has listed the trusted devices when another process (the one that trusted a second device) hands it
// both records over its main channel, from Debian's python: the agent lists both devices, and removing the first
// keeps the second in what it answers and in its file. Before, the list read first stayed the agent's answer, and
// the removal stored it without the second device. The protected lists are sealed here with this machine's key,
// which the agent (another uid) reads from the same /etc/machine-id.
TEST_F(InstallModesTest, TrustedDevicesHandedToTheAgentAreTheOnesItLists) {
  start_agent();
  auto sync_with_devices = [&](const std::vector<config::TrustedDevice>& devices) {
    nlohmann::json records = ask_agent(R"({"t":"SyncConfig","c":null})");
    ASSERT_TRUE(records.is_object() && records["c"].is_array() && records["c"].size() == 2u) << records;
    records["c"][1]["trusted_devices"] =
        config::protect_text(config::trusted_devices_to_json(devices), config::kMaxTrustedDevicesText);
    EXPECT_EQ(ask_agent(records.dump()), nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  };
  auto listed = [&] {
    nlohmann::json answer = ask_agent(R"({"t":"Config","c":["trusted-devices",null]})");
    return answer.is_object() && answer["c"][1].is_string() ? nlohmann::json::parse(answer["c"][1].get<std::string>())
                                                             : answer;
  };
  auto as_json = [](const std::vector<config::TrustedDevice>& devices) {
    return nlohmann::json::parse(config::trusted_devices_to_json(devices));
  };
  const std::int64_t far = 9'000'000'000'000;  // year 2255
  const config::TrustedDevice first{{1}, far, "first", "", ""};
  const config::TrustedDevice added{{2}, far, "added", "", ""};
  sync_with_devices({first});
  ASSERT_EQ(listed(), as_json({first}));
  sync_with_devices({first, added});
  EXPECT_EQ(listed(), as_json({first, added}));
  tell_agent(R"({"t":"RemoveTrustedDevices","c":[[1]]})");
  EXPECT_EQ(listed(), as_json({added}));
  const std::string stored = velmora::testing::run_python(
                                 "import sys, tomllib\n"
                                 "print(tomllib.load(open(sys.argv[1], 'rb'))['trusted_devices'])\n",
                                 {(user_home() / "Library/Preferences/com.quorvel.Velmora/Velmora2.toml").string()})
                                 .out;
  const auto opened = config::unprotect_text(stored.substr(0, stored.find('\n')));
  ASSERT_TRUE(opened.opened) << stored;
  EXPECT_EQ(nlohmann::json::parse(opened.text), as_json({added}));
}

// No daemon runs, and another user (4322) has made the service's socket directory and listens on the service's
// socket with a Python server that answers the configuration request with records of its making and keeps what is
// pushed to it. Before, the user's agent took those records at its start (the other user's id, rendezvous server
// and options became the user's own) and pushed the user's records, key pair included, to that server. The core
// now speaks to the service's socket only when the server runs as root or as the user.
TEST_F(InstallModesTest, TheCoreNeitherTakesNorGivesRecordsToAServiceSocketOfAnotherUser) {
  constexpr std::uint32_t kOther = 4322;
  fs::create_directories(socket_dir());
  ::chown(socket_dir().c_str(), kOther, kOther);
  const fs::path heard = dir_.path() / "impostor";
  fs::create_directories(heard);
  ::chown(heard.c_str(), kOther, kOther);
  velmora::testing::BackgroundProcess impostor(std::vector<std::string>{
      "setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther), "--clear-groups",
      velmora::testing::debian_python(), "-c",
      "import json, os, socket, sys\n"
      "record = [{'id': '999000111', 'enc_id': '', 'password': '', 'salt': '', 'key_pair': [[], []],\n"
      "           'key_confirmed': False, 'keys_confirmed': {}},\n"
      "          {'rendezvous_server': 'impostor.invalid:21116', 'nat_type': 0, 'serial': 0, 'unlock_pin': '',\n"
      "           'trusted_devices': '', 'socks': None, 'options': {'from-impostor': '1'}}]\n"
      "answer = json.dumps({'t': 'SyncConfig', 'c': record}, separators=(',', ':')).encode()\n"
      "framed = ((len(answer) << 2) | 3).to_bytes(4, 'little') + answer\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1])\n"
      "os.chmod(sys.argv[1], 0o666)\n"
      "s.listen(8)\n"
      "while True:\n"
      "    conn, _ = s.accept()\n"
      "    data = conn.recv(1 << 20)\n"
      "    if data:\n"
      "        open(sys.argv[2] + '/heard', 'ab').write(data)\n"
      "        conn.sendall(framed)\n"
      "    conn.close()\n",
      socket().string(), heard.string()});
  ASSERT_TRUE(wait_for([&] { return lstat(socket())["mode"] == 0666; })) << "the impostor did not listen";
  start_agent();
  auto answer = ask_agent(R"({"t":"Config","c":["id",null]})");
  ASSERT_TRUE(answer.is_object() && answer["c"][1].is_string()) << answer;
  EXPECT_NE(answer["c"][1], "999000111") << "the agent took the other user's records";
  // A store of the agent's (its own option) is not pushed to the other user's server either.
  tell_agent(R"({"t":"Options","c":{"from-agent":"1"}})");
  const fs::path agent_file = user_home() / "Library/Preferences/com.quorvel.Velmora/Velmora2.toml";
  // The agent's file holds the option once the store is done; a push of the store would go out beside it, so the
  // other server is listened to for a while from then (the file was read after a fixed pause, too early under load).
  ASSERT_TRUE(wait_for([&] { return read_text(agent_file).find("from-agent") != std::string::npos; }))
      << "the agent did not store its option: " << read_text(dir_.path() / "agent.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_text(heard / "heard"), "") << "the agent told the other user's server its records";
  const auto options = velmora::testing::run_python(
      "import sys, tomllib\n"
      "try:\n"
      "    print(sorted(tomllib.load(open(sys.argv[1], 'rb')).get('options', {})))\n"
      "except FileNotFoundError:\n"
      "    print('no file')\n",
      {agent_file.string()});
  EXPECT_EQ(options.out, "['from-agent']\n");
}

// What the agent makes of its own on first use (the device's key pair, the salt, the id) reaches the service, so the
// agent that starts again, pulling the service's records, keeps them; the service's file holds them for tomllib.
TEST_F(InstallModesTest, WhatTheAgentMakesOfItsOwnOutlivesItsRestart) {
  start_daemon();
  const char* keys[] = {"velmora-public-key", "salt", "id"};
  auto read_keys = [&] {
    std::map<std::string, std::string> values;
    for (const char* key : keys) {
      auto answer = ask_agent(std::string(R"({"t":"Config","c":[")") + key + R"(",null]})");
      EXPECT_TRUE(answer.is_object() && answer["c"][1].is_string()) << key << ": " << answer;
      if (answer.is_object() && answer["c"][1].is_string()) values[key] = answer["c"][1];
    }
    return values;
  };
  start_agent();
  const auto first = read_keys();
  const fs::path root_file = home() / "Library/Preferences/com.quorvel.Velmora/Velmora.toml";
  auto service_record = [&] {
    return velmora::testing::run_python(
               "import base64, sys, tomllib\n"
               "r = tomllib.load(open(sys.argv[1], 'rb'))\n"
               "print(base64.b64encode(bytes(r['key_pair'][1])).decode(), r['salt'])\n",
               {root_file.string()})
        .out;
  };
  const std::string expected = first.at("velmora-public-key") + " " + first.at("salt") + "\n";
  EXPECT_TRUE(wait_for([&] { return service_record() == expected; })) << service_record();
  agent_->stop();
  start_agent();
  EXPECT_EQ(read_keys(), first);
}

// The agent in a session without a display (a login window, a machine reached over ssh) serves its main channel:
// it used to abort at start, Qt finding no display to connect to. launchd's stop (SIGTERM) and a stop from a
// terminal (SIGINT) end it with status 0, its socket and pid file removed, where the signal used to end it as it
// stood (status 143 or 130) and leave both behind.
TEST_F(InstallModesTest, TheAgentServesWithoutADisplayAndAStopSignalEndsItWithItsFilesRemoved) {
  struct Case {
    int signal_number;
    std::string line;
  };
  const Case cases[] = {{SIGTERM, "Stopped ipc server on signal 15: socket and pid file removed"},
                        {SIGINT, "Stopped ipc server on signal 2: socket and pid file removed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(user_home() / "Library/Logs");
    start_agent({}, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask_agent(R"({"t":"HwCodecConfig","c":null})"),
              nlohmann::json::parse(R"({"t":"HwCodecConfig","c":null})"));
    ASSERT_EQ(::kill(agent_->pid(), c.signal_number), 0);
    ASSERT_TRUE(wait_for([&] { return !agent_->running(); })) << "the agent did not end";
    EXPECT_EQ(agent_->stop(), 0) << read_text(dir_.path() / "agent.err");
    EXPECT_EQ(lstat(agent_socket())["kind"], "missing");
    EXPECT_EQ(lstat(agent_socket().string() + ".pid")["kind"], "missing");
    const std::string log = read_text(user_home() / "Library/Logs/Velmora/Velmora_rCURRENT.log");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    agent_.reset();
  }
}

// The agent's close request: not a main process (its first argument is "--server"), so it exits with -1 at once.
TEST_F(InstallModesTest, CloseEndsTheAgentWithStatusMinusOne) {
  start_agent();
  auto result = velmora::testing::run_process({velmora::testing::debian_python(),
                                               (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string(),
                                               agent_socket().string(), "tell", R"({"t":"Close"})"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(wait_for([&] { return !agent_->running(); }));
  EXPECT_EQ(agent_->stop(), 255);
  agent_.reset();
}

TEST_F(InstallModesTest, AnAgentSocketServedByAnotherProgramIsRefused) {
  // A Python listener of the user on the agent's socket, launchd naming a running agent.
  fs::create_directories(agent_socket().parent_path());
  ::chown(agent_socket().parent_path().c_str(), kUser, kUser);
  velmora::testing::BackgroundProcess impostor(
      {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
       velmora::testing::debian_python(),
       (velmora::testing::source_dir() / "service/src/ipc/tests/oracles/ipc_echo_agent.py").string(),
       agent_socket().string()},
      {}, (dir_.path() / "impostor.out").string(), "/dev/null");
  ASSERT_TRUE(wait_for([&] { return read_text(dir_.path() / "impostor.out").find("READY") != std::string::npos; }));
  record_agent(impostor.pid());

  velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(root()));
  config::set_product_app_name();
  boost::asio::io_context io;
  auto connected = velmora::testing::run_coro(io, ipc::ipc_connect_checked_for_uid(kUser, "", 1500));
  velmora::paths::PlatformPaths::set_current(nullptr);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, "Rejected user IPC peer for uid 4321");

  velmora::testing::BackgroundProcess again(
      {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
       velmora::testing::debian_python(),
       (velmora::testing::source_dir() / "service/src/ipc/tests/oracles/ipc_echo_agent.py").string(),
       agent_socket().string()},
      {}, (dir_.path() / "again.out").string(), "/dev/null");
  ASSERT_TRUE(wait_for([&] { return read_text(dir_.path() / "again.out").find("READY") != std::string::npos; }));
  auto check = run_mode("--velmora-install-check");
  EXPECT_EQ(check.exit_code, 42);
  EXPECT_EQ(check.err, "VL_INSTALL_UNKNOWN: 旧后台暂时无法检查，尚未替换旧版本\n");
}

// The process listing read twice by the check: it fails, or it changes between the two reads, and the tools
// cannot be started at all. Each mode is run with a listing that answers its first and its second call as the
// case says; the tester (4321) has a GUI domain without an agent.
TEST_F(InstallModesTest, ListingsThatFailOrChangeAndToolsThatCannotStart) {
  const std::string app = (bundle() / "Velmora").string();
  const std::string count = (dir_.path() / "ps-calls").string();
  const std::string not_startable = "#!/nonexistent/interpreter\n";
  const std::string users = "4321\n";
  const std::string unreadable = "VL_INSTALL_UNKNOWN: 无法读取旧进程状态\n";
  const std::string changed = "VL_INSTALL_UNKNOWN: 桌面会话发生变化，请重新检查\n";
  const std::string unknown = "VL_INSTALL_UNKNOWN: 旧后台暂时无法检查，尚未替换旧版本\n";
  struct Outcome {
    int status;
    std::string out, err;
  };
  struct Case {
    const char* name;
    std::string first, second;  // shell lines answering the listing's first and later calls; none: the ps script
    std::string ps_script;      // in place of the two answers when not empty
    std::string launchctl_script;  // in place of the stand-in when not empty
    Outcome install_users, install_check, install_health;
  };
  const Case cases[] = {
      {"the second listing fails", "true", "exit 1", "", "", {0, users, ""}, {42, "", unreadable}, {42, "", unreadable}},
      {"someone starts the app between the listings", "true", "echo '5555 100 S " + app + "'", "", "",
       {0, users, ""}, {42, "", changed}, {42, "", changed}},
      {"between the listings only a zombie and a copy elsewhere start",
       "true", "echo '5555 100 Z " + app + "'; echo '5556 101 S /tmp/Downloads/Velmora'", "", "",
       {0, users, ""}, {0, users, ""}, {0, users, ""}},
      {"a user of both listings whose agent cannot be asked", "echo '5555 100 S " + app + "'",
       "echo '5555 100 S " + app + "'", "", "", {0, "4321\n5555\n", ""}, {42, "", unknown}, {42, "", unknown}},
      {"the process lister cannot be started", "", "", not_startable, "",
       {42, "", unreadable}, {42, "", unreadable}, {42, "", unreadable}},
      // No GUI domain can be read, so the login window stands for the sessions; its agent cannot be looked up.
      {"launchctl cannot be started", "true", "true", "", not_startable,
       {0, "0\n", ""}, {42, "", unknown}, {42, "", unknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools() / "ps");
    script("ps", !c.ps_script.empty() ? c.ps_script
                                      : "#!/bin/sh\nn=$(cat " + count + " 2>/dev/null || echo 0)\necho $((n + 1)) > " +
                                            count + "\nif [ \"$n\" = 0 ]; then\n" + c.first + "\nelse\n" + c.second +
                                            "\nfi\n");
    fs::remove(tools() / "launchctl");
    if (c.launchctl_script.empty()) {
      fs::create_symlink(fs::path(VELMORA_TEST_TOOL_DIR) / "launchctl", tools() / "launchctl");
    } else {
      script("launchctl", c.launchctl_script);
    }
    nlohmann::json state;
    state["domains"]["gui/" + std::to_string(kUser)] = nlohmann::json::object();
    fs::create_directories(dir_.path() / "state");
    std::ofstream(dir_.path() / "state/launchd.json", std::ios::trunc) << state.dump();
    for (const auto& [flag, expected] : {std::pair{"--velmora-install-users", c.install_users},
                                         std::pair{"--velmora-install-check", c.install_check},
                                         std::pair{"--velmora-install-health", c.install_health}}) {
      SCOPED_TRACE(flag);
      fs::remove(count);
      auto result = run_mode(flag);
      EXPECT_EQ(result.exit_code, expected.status) << result.err;
      EXPECT_EQ(result.out, expected.out);
      EXPECT_EQ(result.err, expected.err);
    }
  }
}

// The real agent stopped (SIGSTOP): its socket still takes the connection and the question, and no answer comes.
// Both checks give up after their limit and call the state unknown, and so does the updater's question; once the
// agent runs again it is idle.
TEST_F(InstallModesTest, AnAgentThatDoesNotAnswerInTimeIsUnknown) {
  start_agent();
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  for (const char* flag : {"--velmora-install-check", "--velmora-install-health"}) {
    SCOPED_TRACE(flag);
    const auto started = std::chrono::steady_clock::now();
    auto result = run_mode(flag);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, 42);
    EXPECT_EQ(result.err, "VL_INSTALL_UNKNOWN: 旧后台暂时无法检查，尚未替换旧版本\n");
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  EXPECT_FALSE(no_active_sessions());
  ASSERT_EQ(::kill(agent_->pid(), SIGCONT), 0);
  auto resumed = run_mode("--velmora-install-check");
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, std::to_string(kUser) + "\n");
  EXPECT_TRUE(no_active_sessions());
}

TEST_F(InstallModesTest, NobodyAtTheConsoleGivesTheLoginWindowOnly) {
  ::chown(console().c_str(), 0, 0);
  script("who", "#!/bin/sh\n");
  auto result = run_mode("--velmora-install-users");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "0\n");
  // The process lister missing: the state cannot be read.
  fs::remove(tools() / "ps");
  script("ps", "#!/bin/sh\nexit 1\n");
  auto unreadable = run_mode("--velmora-install-users");
  EXPECT_EQ(unreadable.exit_code, 42);
  EXPECT_EQ(unreadable.err, "VL_INSTALL_UNKNOWN: 无法读取旧进程状态\n");
}

// The agent's main channel is not protected: its directory 0700 and its socket and pid file 0600, all the agent's
// own, as Python's os.lstat sees them. A directory of the agent's with other modes and a leftover in the socket's
// place is repaired and scrubbed; one that belongs to root is refused as it is and the agent does not serve.
TEST_F(InstallModesTest, TheAgentsSocketDirectoryIsItsOwnAndClosed) {
  const fs::path dir = agent_socket().parent_path();
  const std::string uid = std::to_string(kUser);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool serves;
  };
  const Case cases[] = {
      {"made by the agent", [] {}, true},
      {"too open, with a file in the socket's place",
       [&] {
         fs::create_directories(dir);
         ::chown(dir.c_str(), kUser, kUser);
         ::chmod(dir.c_str(), 0755);
         std::ofstream(agent_socket()) << "not a socket";
       },
       true},
      {"owned by root",
       [&] {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (agent_) agent_->stop();
    agent_.reset();
    fs::remove_all(dir);
    fs::remove_all(user_home() / "Library/Logs");
    c.prepare();
    if (c.serves) {
      start_agent();
      EXPECT_EQ(lstat(dir), nlohmann::json::parse(R"({"mode":448,"uid":)" + uid + R"(,"kind":"dir"})"));
      EXPECT_EQ(lstat(agent_socket()), nlohmann::json::parse(R"({"mode":384,"uid":)" + uid + R"(,"kind":"socket"})"));
      EXPECT_EQ(lstat(agent_socket().string() + ".pid"),
                nlohmann::json::parse(R"({"mode":384,"uid":)" + uid + R"(,"kind":"file"})"));
      continue;
    }
    velmora::testing::BackgroundProcess refused(
        {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", (bundle() / "Velmora").string(), "--server"},
        [&] {
          auto env = agent_environment(user_home());
          env["QT_QPA_PLATFORM"] = "offscreen";
          return env;
        }(),
        "/dev/null", (dir_.path() / "refused.err").string());
    EXPECT_TRUE(wait_for([&] { return !refused.running(); })) << "the agent serves from root's directory";
    // An unsuccessful exit, the one after which launchd starts the agent again.
    EXPECT_EQ(refused.stop(), 1) << read_text(dir_.path() / "refused.err");
    EXPECT_EQ(lstat(agent_socket())["kind"], "missing");
    // The owner is tested before the mode, so nothing of root's directory changed.
    EXPECT_EQ(lstat(dir), nlohmann::json::parse(R"({"mode":493,"uid":0,"kind":"dir"})"));
    const std::string log = read_text(user_home() / "Library/Logs/Velmora/Velmora_rCURRENT.log");
    EXPECT_NE(log.find("unsafe ipc parent owner, postfix=, expected uid " + uid + ", got 0: "), std::string::npos)
        << log;
  }
}

// The session users of the users report: who's users whose id resolves and whose GUI domain launchctl prints, the
// console's owner when its GUI domain exists (0 standing for itself), and 0 when nobody is found.
TEST_F(InstallModesTest, SessionUsersAreWhoseGuiDomainExistsAndTheConsoleOwner) {
  script("id", "#!/bin/sh\n[ \"$1\" = -u ] || exit 2\ncase \"$2\" in\n  alice) echo 5001 ;;\n  bob) echo ' 5002 ' ;;\n"
               "  carol) echo +5004 ;;\n  *) echo \"id: $2: no such user\" >&2; exit 1 ;;\nesac\n");
  struct Case {
    const char* name;
    std::string who;
    std::vector<std::uint32_t> gui_domains;
    std::uint32_t console_owner;
    std::string out;
  };
  const Case cases[] = {
      {"terminal-only user left out", "alice ttys001 Dec 19 06:00\nbob console Dec 19 06:00\n", {5002}, 5002, "5002\n"},
      {"console owner whom who does not list", "bob ttys001 Dec 19 06:00\n", {5002, 5003}, 5003, "5002\n5003\n"},
      {"console owner without a GUI domain", "bob ttys001\n", {5002}, 5003, "5002\n"},
      {"root at the console stands for the login window", "carol console\n\n", {5004}, 0, "0\n5004\n"},
      {"a name id cannot resolve", "mallory console\n", {5002}, 5002, "5002\n"},
      {"nobody found", "alice ttys001\n", {}, 5003, "0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("who", "#!/bin/sh\nprintf '" + c.who + "'\n");
    nlohmann::json state = {{"domains", nlohmann::json::object()}};
    for (std::uint32_t uid : c.gui_domains) state["domains"]["gui/" + std::to_string(uid)] = nlohmann::json::object();
    fs::create_directories(dir_.path() / "state");
    std::ofstream(dir_.path() / "state/launchd.json", std::ios::trunc) << state.dump();
    ASSERT_EQ(::chown(console().c_str(), c.console_owner, c.console_owner), 0);
    auto result = run_mode("--velmora-install-users");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// Every session user is looked at before the check decides: a user whose agent cannot be reached makes the state
// unknown, a user without an agent is not asked, and active connections win over an unknown user.
TEST_F(InstallModesTest, EverySessionIsAskedAndActiveWinsOverUnknown) {
  start_agent();
  script("who", "#!/bin/sh\necho 'tester console'\necho 'second ttys001'\necho 'third ttys002'\n");
  script("id", "#!/bin/sh\ncase \"$2\" in\n  tester) echo " + std::to_string(kUser) +
                   " ;;\n  second) echo 5002 ;;\n  third) echo 5003 ;;\nesac\n");
  const std::string users = std::to_string(kUser) + "\n5002\n5003\n";
  const std::string active = "VL_INSTALL_ACTIVE: 仍有远程会话，尚未停止服务\n";
  const std::string unknown = "VL_INSTALL_UNKNOWN: 旧后台暂时无法检查，尚未替换旧版本\n";
  struct Case {
    std::uint64_t sessions;     // the controlled sessions the tester's agent counts
    bool second_agent_running;  // launchd names a process for the second user's agent, whose socket is absent
    const char* flag;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {0, false, "--velmora-install-check", 0, users, ""},
      {0, true, "--velmora-install-check", 42, "", unknown},
      {0, true, "--velmora-install-health", 42, "", unknown},
      {1, true, "--velmora-install-check", 42, "", active},
      {1, true, "--velmora-install-health", 42, "", unknown},
      {1, false, "--velmora-install-check", 42, "", active},
      {1, false, "--velmora-install-health", 0, users, ""},
  };
  const std::string label = "com.quorvel.Velmora_server";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " sessions " + std::to_string(c.sessions) +
                 (c.second_agent_running ? ", second agent unreachable" : ""));
    nlohmann::json state;
    state["domains"]["gui/" + std::to_string(kUser)]["services"][label]["pid"] = agent_->pid();
    state["domains"]["gui/5002"] = nlohmann::json::object();
    if (c.second_agent_running) state["domains"]["user/5002"]["services"][label]["pid"] = agent_->pid();
    state["domains"]["gui/5003"] = nlohmann::json::object();
    std::ofstream(dir_.path() / "state/launchd.json", std::ios::trunc) << state.dump();
    tell_agent(R"({"t":"ControllingSessionCount","c":)" + std::to_string(c.sessions) + "}");
    auto result = run_mode(c.flag);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(InstallModesTest, TheAgentKeepsAVirtualDisplayThroughItsOwnerAndStopsIt) {
  // A machine of the display-system stand-in shared by the agent, its owner process and this test: one built-in
  // display, the test user at the console.
  const fs::path machine = dir_.path() / "display-state";
  fs::create_directories(machine);
  ::chmod(machine.c_str(), 0777);
  const nlohmann::json display = {
      {"id", 1}, {"uuid", "00000000-0000-0000-0000-000000000001"}, {"online", true}, {"active", true},
      {"bounds", {0, 0, 1440, 900}}, {"scale", 1.0}, {"current", 1},
      {"modes", {{{"id", 1}, {"width", 1440}, {"height", 900}, {"pixel_width", 1440}, {"pixel_height", 900},
                  {"refresh", 60.0}, {"usable", true}}}}};
  {
    std::ofstream(machine / "display_system.json")
        << nlohmann::json{{"displays", {display}}, {"session", {{"user_id", kUser}, {"on_console", true}}}}.dump();
  }
  ::chmod((machine / "display_system.json").c_str(), 0666);
  start_agent({{"VELMORA_STATE_DIR", machine.string()}});
  auto status = [&] {
    auto answer = ask_agent(R"({"t":"Config","c":["velmora-virtual-display",null]})");
    return answer.is_object() && answer["c"][1].is_string() ? nlohmann::json::parse(answer["c"][1].get<std::string>())
                                                            : nlohmann::json();
  };
  EXPECT_EQ(status()["owned_displays"], nlohmann::json::array());

  ask_agent(R"({"t":"Options","c":{"velmora-virtual-display":"Y"}})");
  nlohmann::json held;
  EXPECT_TRUE(wait_for([&] {
    held = status();
    return held.is_object() && held["owned_displays"].size() == 1;
  })) << held.dump() << "\nagent: " << read_text(dir_.path() / "agent.err");
  EXPECT_EQ(held["running"], true);
  EXPECT_EQ(held["error"], "");
  // The display is the owner's, in the shared machine.
  const auto state = nlohmann::json::parse(read_text(machine / "display_system.json"));
  std::int64_t owner = 0;
  for (const auto& entry : state["displays"]) {
    if (entry.contains("owner_pid") && std::to_string(entry["id"].get<std::int64_t>()) == held["owned_displays"][0]) {
      owner = entry["owner_pid"];
    }
  }
  EXPECT_GT(owner, 0) << state.dump();

  // The stop: the built-in display is active beside it, so the virtual one may go.
  auto stopped = ask_agent(R"({"t":"Config","c":["velmora-virtual-display-stop",""]})");
  EXPECT_EQ(stopped, nlohmann::json::parse(R"({"t":"Config","c":["velmora-virtual-display-stop",""]})"));
  const auto after = status();
  EXPECT_EQ(after["owned_displays"], nlohmann::json::array());
  EXPECT_EQ(after["enabled"], false);
  EXPECT_TRUE(wait_for([&] { return ::kill(static_cast<pid_t>(owner), 0) != 0; })) << "the owner still runs";
}

}  // namespace
}  // namespace service::testing
