// The root daemon as launchd runs it, from a bundle under a temporary platform root, with the IPC oracle, Python's
// os.lstat and tomllib, and clients under other uids (setpriv) as the peers no one here wrote.
#include <signal.h>

#include "daemon_fixture.hpp"

namespace service::testing {
namespace {

TEST_F(DaemonTest, ServesTheRecordsStoresPushedOnesAndClosesOnAnythingElse) {
  auto& daemon = start_daemon();
  const auto lines = client({"get", "push", "oracle-key", "oracle-value", "send", R"({"t":"Options","c":null})"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["t"], "SyncConfig");
  ASSERT_TRUE(lines[0]["c"].is_array());
  EXPECT_TRUE(lines[0]["c"][0].contains("key_pair"));
  EXPECT_TRUE(lines[0]["c"][1].contains("options"));
  EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  EXPECT_EQ(lines[2], nlohmann::json::parse(R"({"closed":true})"));
  EXPECT_TRUE(logged("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                     "data_kind=Discriminant(11), peer_uid=Some(0)"));
  // The pushed record is root's second configuration file, as Python's TOML reader sees it.
  auto toml = velmora::testing::run_python(
      "import sys, tomllib\nprint(tomllib.load(open(sys.argv[1], 'rb'))['options']['oracle-key'])\n",
      {(home() / "Library/Preferences/com.quorvel.Velmora/Velmora2.toml").string()});
  EXPECT_EQ(toml.out, "oracle-value\n") << toml.err;

  // A frame that is no message closes the connection as well.
  EXPECT_EQ(client({"raw", "ff00"})[0], nlohmann::json::parse(R"({"closed":true})"));
  // A frame announced over 16 MiB closes it at its header; one of 16 MiB is waited for.
  EXPECT_EQ(client({"announce", std::to_string(16 * 1024 * 1024 + 1)})[0], nlohmann::json::parse(R"({"closed":true})"));
  EXPECT_EQ(client({"announce", std::to_string(16 * 1024 * 1024)})[0], nlohmann::json::parse(R"({"waiting":true})"));
  // The pid file holds the daemon's pid, the socket and the pid file their modes.
  EXPECT_EQ(read_text(socket().string() + ".pid"), std::to_string(daemon.pid()));
  EXPECT_EQ(lstat(socket()), nlohmann::json::parse(R"({"mode":438,"uid":0,"kind":"socket"})"));
  EXPECT_EQ(lstat(socket().string() + ".pid"), nlohmann::json::parse(R"({"mode":384,"uid":0,"kind":"file"})"));
  EXPECT_EQ(lstat(socket_dir()), nlohmann::json::parse(R"({"mode":457,"uid":0,"kind":"dir"})"));
}

// The process as launchd may hand it over: some of the descriptors 0 to 2 closed and SIGPIPE at its default
// (Python's subprocess puts it back in the child). The daemon opens each closed one on /dev/null and leaves the
// others as given, ignores SIGPIPE and names its main thread "main", as Python reads them from /proc.
TEST_F(DaemonTest, ProcessIsPreparedBeforeItServes) {
  const std::string launcher =
      "import json, os, signal, subprocess, sys, time\n"
      "service, pid_file, closed, env = sys.argv[1], sys.argv[2], [int(c) for c in sys.argv[3]], json.loads(sys.argv[4])\n"
      "out, err = open(sys.argv[5] + '.out', 'w'), open(sys.argv[5] + '.err', 'w')\n"
      "given = {0: 'pipe', 1: os.path.realpath(out.name), 2: os.path.realpath(err.name)}\n"
      "daemon = subprocess.Popen([service], env=env, stdin=subprocess.PIPE, stdout=out, stderr=err,\n"
      "                          preexec_fn=lambda: [os.close(fd) for fd in closed])\n"
      "for _ in range(500):\n"
      "    try:\n"
      "        if open(pid_file).read() == str(daemon.pid): break\n"
      "    except OSError:\n"
      "        pass\n"
      "    time.sleep(0.02)\n"
      "def kind(fd):\n"
      "    try:\n"
      "        link = os.readlink('/proc/%d/fd/%d' % (daemon.pid, fd))\n"
      "    except FileNotFoundError:\n"
      "        return 'closed'\n"
      "    if link == '/dev/null': return 'null'\n"
      "    return 'given' if link == given[fd] or (fd == 0 and link.startswith('pipe:')) else link\n"
      "fds = [kind(fd) for fd in (0, 1, 2)]\n"
      "ignored = int([l for l in open('/proc/%d/status' % daemon.pid) if l.startswith('SigIgn:')][0].split()[1], 16)\n"
      "name = open('/proc/%d/comm' % daemon.pid).read().strip()\n"
      "daemon.terminate()\n"
      "daemon.wait()\n"
      "print(json.dumps({'fds': fds, 'sigpipe_ignored': bool(ignored >> (signal.SIGPIPE - 1) & 1), 'name': name}))\n";
  struct Case {
    std::string closed;
    std::vector<std::string> fds;
  };
  const Case cases[] = {
      {"012", {"null", "null", "null"}},
      {"1", {"given", "null", "given"}},
      {"02", {"null", "given", "null"}},
      {"", {"given", "given", "given"}},
  };
  nlohmann::json env(environment());
  env["PATH"] = "/usr/bin:/bin";
  for (const Case& c : cases) {
    SCOPED_TRACE("closed: " + c.closed);
    fs::remove_all(socket_dir());
    auto result = velmora::testing::run_python(
        launcher, {(bundle() / "service").string(), socket().string() + ".pid", c.closed, env.dump(),
                   (dir_.path() / ("prepared" + c.closed)).string()});
    ASSERT_EQ(result.exit_code, 0) << result.err << log_text();
    const auto seen = nlohmann::json::parse(result.out);
    EXPECT_EQ(seen["fds"], nlohmann::json(c.fds));
    EXPECT_EQ(seen["sigpipe_ignored"], true);
    EXPECT_EQ(seen["name"], "main");
  }
}

TEST_F(DaemonTest, SecondDaemonIsAnsweredRemovesNothingAndFailsToBind) {
  start_daemon();
  struct stat before {};
  ASSERT_EQ(::stat(socket().c_str(), &before), 0);
  auto& second = start_daemon(false);
  EXPECT_TRUE(wait_for([&] { return !second.running(); })) << "the second daemon keeps running";
  EXPECT_EQ(second.stop(), 0);
  EXPECT_TRUE(logged("Failed to start ipc_service:"));
  struct stat after {};
  ASSERT_EQ(::stat(socket().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
}

TEST_F(DaemonTest, SocketDirectoryIsRepairedOrRefused) {
  // A directory owned by someone else, too open, holding leftovers: given to root, 0711, scrubbed.
  fs::create_directories(socket_dir());
  ::chown(socket_dir().c_str(), 4321, 4321);
  ::chmod(socket_dir().c_str(), 0755);
  std::ofstream(socket()) << "not a socket";
  std::ofstream(socket().string() + ".pid") << "999999999";
  start_daemon();
  EXPECT_EQ(lstat(socket_dir()), nlohmann::json::parse(R"({"mode":457,"uid":0,"kind":"dir"})"));
  EXPECT_EQ(lstat(socket())["kind"], "socket");
  EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
}

TEST_F(DaemonTest, StaleEntriesAreRemovedWithoutFollowingLinks) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const fs::path target = dir_.path() / "target";
  std::unique_ptr<velmora::testing::BackgroundProcess> silent;
  const Case cases[] = {
      // Connected to, it does not answer the configuration request within its second: no live server.
      {"listener that accepts and says nothing",
       [&] {
         silent = std::make_unique<velmora::testing::BackgroundProcess>(std::vector<std::string>{
             velmora::testing::debian_python(), "-c",
             "import socket, sys\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "s.bind(sys.argv[1])\n"
             "s.listen(8)\n"
             "held = []\n"
             "while True:\n"
             "    held.append(s.accept())\n",
             socket().string()});
         EXPECT_TRUE(wait_for([&] { return lstat(socket())["kind"] == "socket"; }));
       }},
      {"pid file of a process that is gone", [&] { std::ofstream(socket().string() + ".pid") << "999999999"; }},
      {"directory in the socket's place", [&] { fs::create_directories(socket()); }},
      {"pid file that is a symbolic link",
       [&] {
         std::ofstream(target) << "1";
         fs::create_symlink(target, socket().string() + ".pid");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& daemon : daemons_) daemon->stop();
    daemons_.clear();
    fs::remove_all(socket_dir());
    fs::create_directories(socket_dir());
    ::chmod(socket_dir().c_str(), 0711);
    c.prepare();
    const bool pid_link = fs::is_symlink(socket().string() + ".pid");
    start_daemon(!pid_link);
    EXPECT_TRUE(wait_for([&] { return lstat(socket())["kind"] == "socket"; }));
    EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
    if (pid_link) {
      EXPECT_TRUE(logged("Failed to write pid file for postfix '_service'"));
      EXPECT_EQ(read_text(target), "1");  // the link's target is untouched
    }
  }
}

TEST_F(DaemonTest, SymlinkedSocketDirectoryIsRefused) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", socket_dir());
  auto& daemon = start_daemon(false);
  EXPECT_TRUE(wait_for([&] { return !daemon.running(); }));
  EXPECT_TRUE(logged("failed to open ipc parent dir (no-follow): postfix=_service"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(DaemonTest, PeersAreAdmittedByUidAndExecutable) {
  ASSERT_EQ(::chown(console().c_str(), 4321, 4321), 0);
  start_daemon();
  // The console user running the bundle's app: accepted.
  EXPECT_EQ(client({"get"}, 4321)[0]["t"], "SyncConfig");
  // The same program copied to another directory: refused, the warning names both paths.
  const fs::path copy = dir_.path() / "Downloads/Velmora";
  fs::create_directories(copy.parent_path());
  ::chmod(copy.parent_path().c_str(), 0755);
  fs::copy_file(bundle() / "Velmora", copy);
  EXPECT_EQ(client({"get"}, 4321, copy)[0], nlohmann::json::parse(R"({"closed":true})"));
  EXPECT_TRUE(logged("due to executable mismatch: postfix=_service"));
  EXPECT_TRUE(logged("peer_exe='" + fs::canonical(copy).string() + "', current_exe='" +
                     fs::canonical(bundle() / "service").string() + "'"));
  // Root running an unrelated program passes the uid rule and fails the executable rule.
  EXPECT_EQ(client({"get"}, 0, velmora::testing::debian_python())[0], nlohmann::json::parse(R"({"closed":true})"));
  // A user who is not at the console: refused by the uid rule, the console user shown.
  EXPECT_EQ(client({"get"}, 4322)[0], nlohmann::json::parse(R"({"closed":true})"));
  EXPECT_TRUE(logged("Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
                     "peer_uid=Some(4322), active_uid=Some(4321)"));
}

// custom.txt signed by PyNaCl with the key the test build carries; the lines of a refused file come after the
// logger started, and a refused file changes nothing (the application name stays, so does the socket's place).
// Configuration files the daemon cannot use: a first file that names a field twice and a named pipe in the place of
// the second. The daemon serves all the same, logs each with its reason, keeps a copy of the rejected file, answers
// the records' defaults, and stores a pushed record as a file that Python's TOML reader reads.
TEST_F(DaemonTest, DamagedConfigurationFilesAreReportedAndServedAround) {
  const fs::path dir = home() / "Library/Preferences/com.quorvel.Velmora";
  fs::create_directories(dir);
  const std::string damaged = "enc_id = 'one'\nenc_id = 'two'\n";
  std::ofstream(dir / "Velmora.toml") << damaged;
  ASSERT_EQ(::mkfifo((dir / "Velmora2.toml").c_str(), 0600), 0);
  start_daemon();
  const auto lines = client({"get", "push", "oracle-key", "after-damage"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["t"], "SyncConfig");
  ASSERT_TRUE(lines[0]["c"].is_array());
  EXPECT_EQ(lines[0]["c"][1]["options"], nlohmann::json::object());
  EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  EXPECT_TRUE(logged("Failed to load config '" + (dir / "Velmora.toml").string() +
                     "': Bad TOML data: duplicate field `enc_id`"));
  EXPECT_TRUE(logged("Failed to load config '" + (dir / "Velmora2.toml").string() +
                     "': Failed to read configuration file"));
  EXPECT_EQ(read_text(dir / "Velmora.toml.bad"), damaged);
  auto toml = velmora::testing::run_python(
      "import sys, tomllib\nprint(tomllib.load(open(sys.argv[1], 'rb'))['options']['oracle-key'])\n",
      {(dir / "Velmora2.toml").string()});
  EXPECT_EQ(toml.out, "after-damage\n") << toml.err;
}

TEST_F(DaemonTest, SignedCustomConfigurationIsAppliedAndRefusalsAreLogged) {
  install_service("service_with_test_key");
  const fs::path custom = root() / "Applications/Velmora.app/Contents/Resources/custom.txt";
  fs::create_directories(custom.parent_path());
  auto sign = [](const std::string& message, int seed) {
    return velmora::testing::run_python(
               "import sys, base64, nacl.signing\n"
               "key = nacl.signing.SigningKey(bytes([int(sys.argv[1])] * 32))\n"
               "sys.stdout.write(base64.b64encode(key.sign(sys.stdin.buffer.read())).decode())\n",
               {std::to_string(seed)}, message)
        .out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string app;
    std::string line;
  };
  std::string wrapped = sign(R"({"app-name":"Acme"})", 7);
  wrapped.insert(16, "\n");
  const Case cases[] = {
      {"signed", sign(R"({"app-name":"Acme"})", 7) + "\n", "Acme", ""},
      {"wrapped Base64", wrapped, "Velmora", "Failed to decode custom client config"},
      {"other key", sign(R"({"app-name":"Acme"})", 9), "Velmora", "Failed to dec custom client config"},
      {"not an object", sign(R"("Acme")", 7), "Velmora", "Failed to parse custom client config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& daemon : daemons_) daemon->stop();
    daemons_.clear();
    fs::remove_all(home() / "Library/Logs");
    std::ofstream(custom, std::ios::trunc) << c.text;
    start_daemon(true, c.app);
    EXPECT_TRUE(fs::exists(socket(c.app)));
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

}  // namespace
}  // namespace service::testing
