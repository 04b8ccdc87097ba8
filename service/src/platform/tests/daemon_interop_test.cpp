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

// Peers that break off in every way a connection can: each is let go with its socket, the daemon's descriptors
// (read in /proc) come back to what they were, and everyone else is served meanwhile, also while two peers stall
// in the middle of a frame. A peer that sent requests, read none of the answers and went away used to keep its
// connection task waiting for ever, with its socket.
TEST_F(DaemonTest, PeersThatBreakOffAreLetGoAndEveryoneElseIsServed) {
  auto& daemon = start_daemon();
  const fs::path fd_dir = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  auto descriptors = [&] {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(fd_dir, ec), fs::directory_iterator()));
  };
  const std::size_t idle = descriptors();
  auto peer = [&](std::vector<std::string> steps) {
    std::vector<std::string> argv = {(bundle() / "Velmora").string(),
                                     (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string(),
                                     socket().string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<velmora::testing::BackgroundProcess>(argv);
  };
  // A frame announcing 100 bytes of which 40 came, and one byte of a two-byte header.
  const std::string half_payload = "9101" + std::string(80, '7');
  auto stalled_in_payload = peer({"bytes", half_payload, "hold", "60"});
  auto stalled_in_header = peer({"bytes", "01", "hold", "60"});
  ASSERT_TRUE(wait_for([&] { return descriptors() == idle + 2; })) << descriptors() << " descriptors, " << idle << " idle";

  const nlohmann::json closed = {{"closed", true}};
  const nlohmann::json sync_answer_kind = "SyncConfig";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<nlohmann::json> lines;  // a line's "t" when it is a text
  };
  const Case cases[] = {
      {"closes at once", {"connect"}, {{{"connected", true}}}},
      {"half a header, then gone", {"bytes", "01"}, {{{"sent", true}}}},
      {"half a payload, then gone", {"bytes", half_payload}, {{{"sent", true}}}},
      {"a request, then its sending half shut", {"tell", R"({"t":"SyncConfig","c":null})", "shut"},
       {{{"sent", true}}, sync_answer_kind, closed}},
      {"requests never read, then gone", {"flood", "20000"}, {{{"flooded", true}}}},
      {"requests never read, then gone, once more", {"flood", "20000"}, {{{"flooded", true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = client(c.steps);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].is_string()) {
        EXPECT_EQ(lines[i]["t"], c.lines[i]);
      } else {
        EXPECT_EQ(lines[i], c.lines[i]);
      }
    }
    EXPECT_TRUE(wait_for([&] { return descriptors() == idle + 2; }))
        << "the daemon keeps " << descriptors() - idle - 2 << " more descriptors after the peer went";
    EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
  }
  stalled_in_payload.reset();
  stalled_in_header.reset();
  EXPECT_TRUE(wait_for([&] { return descriptors() == idle; })) << descriptors() << " descriptors, " << idle << " idle";
}

// Every kind but configuration synchronisation is refused on "_service", from root and from the console user
// alike: nothing is answered, the connection closes, the warning names the kind by its position and the peer's
// uid, and nothing happens: the daemon does not end on "Close" and keeps its id against a "Config" write.
TEST_F(DaemonTest, EveryOtherKindIsRefusedWithoutEffect) {
  ASSERT_EQ(::chown(console().c_str(), 4321, 4321), 0);
  auto& daemon = start_daemon();
  const std::string id = client({"get"})[0]["c"][0]["id"];
  struct Case {
    const char* message;
    int kind;
    std::uint32_t uid;
  };
  const Case cases[] = {
      {R"({"t":"Close"})", 7, 0},
      {R"({"t":"Close"})", 7, 4321},
      {R"({"t":"Config","c":["id","123456789"]})", 10, 4321},
      {R"({"t":"Config","c":["id",null]})", 10, 0},
      {R"({"t":"SwitchSidesRequest","c":"peer"})", 32, 0},
      {R"({"t":"ClearTrustedDevices"})", 53, 4321},
      {R"({"t":"ControllingSessionCount","c":1})", 55, 0},
      {R"({"t":"HasNoActiveConns","c":null})", 57, 4321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " from uid " + std::to_string(c.uid));
    EXPECT_EQ(client({"send", c.message}, c.uid)[0], nlohmann::json::parse(R"({"closed":true})"));
    EXPECT_TRUE(logged("Rejected non-sync data on protected _service IPC channel: postfix=_service, data_kind=Discriminant(" +
                       std::to_string(c.kind) + "), peer_uid=Some(" + std::to_string(c.uid) + ")"));
    EXPECT_TRUE(daemon.running());
  }
  const auto after = client({"get"}, 4321);
  EXPECT_EQ(after[0]["c"][0]["id"], id);
  EXPECT_EQ(log_text().find("updated"), std::string::npos);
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

// The daemon held to 24 descriptors (prlimit) while idle peers take them all: the accept fails, "Couldn't get
// client: Too many open files (os error 24)" is logged, and the waiting client is served as soon as the others go.
TEST_F(DaemonTest, RunningOutOfDescriptorsIsLoggedAndOutlived) {
  daemons_.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
      std::vector<std::string>{"prlimit", "--nofile=24", (bundle() / "service").string()}, environment(), "/dev/null",
      err_file(0).string()));
  const std::string own = std::to_string(daemons_.back()->pid());
  ASSERT_TRUE(wait_for([&] { return read_text(socket().string() + ".pid") == own; })) << log_text();
  // The bundle's own interpreter, so that the daemon admits the peers.
  auto result = velmora::testing::run_process({(bundle() / "Velmora").string(), "-c",
      "import json, socket, sys, time\n"
      "request = bytes([27 << 2]) + b'{\"t\":\"SyncConfig\",\"c\":null}'\n"
      "def answered(c):\n"
      "    try:\n"
      "        return len(c.recv(4)) > 0\n"
      "    except socket.timeout:\n"
      "        return False\n"
      "held = []\n"
      "for _ in range(40):\n"
      "    c = socket.socket(socket.AF_UNIX)\n"
      "    c.connect(sys.argv[1])\n"
      "    held.append(c)\n"
      "waiting = socket.socket(socket.AF_UNIX)\n"
      "waiting.settimeout(1)\n"
      "waiting.connect(sys.argv[1])\n"
      "waiting.sendall(request)\n"
      "while_full = answered(waiting)\n"
      "for c in held:\n"
      "    c.close()\n"
      "waiting.settimeout(5)\n"
      "print(json.dumps([while_full, answered(waiting)]))\n",
      socket().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse("[false, true]"));
  EXPECT_TRUE(logged("Couldn't get client: Too many open files (os error 24)"));
  EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
}

// A custom.txt that is no regular file is passed over without a word: a FIFO nobody writes (reading it would hold
// the start for ever) and a directory. The daemon serves under its own name.
TEST_F(DaemonTest, CustomConfigurationOfTheWrongKindIsPassedOver) {
  install_service("service_with_test_key");
  const fs::path custom = root() / "Applications/Velmora.app/Contents/Resources/custom.txt";
  fs::create_directories(custom.parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(custom.c_str(), 0644), 0); }},
      {"a directory", [&] { fs::create_directory(custom); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& daemon : daemons_) daemon->stop();
    daemons_.clear();
    fs::remove_all(home() / "Library/Logs");
    fs::remove_all(custom);
    c.make();
    start_daemon();
    EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
    EXPECT_EQ(log_text().find("custom client"), std::string::npos) << log_text();
  }
}

// A log directory that cannot be made (a file in the place of Library/Logs): the daemon serves all the same and
// its lines, the refusal of a damaged custom.txt among them, go to its standard error, which launchd keeps in
// its error file; none is lost.
TEST_F(DaemonTest, WithoutALogFileItsLinesGoToStandardError) {
  fs::create_directories(home() / "Library");
  std::ofstream(home() / "Library/Logs") << "not a directory";
  const fs::path custom = root() / "Applications/Velmora.app/Contents/Resources/custom.txt";
  fs::create_directories(custom.parent_path());
  std::ofstream(custom) << "@@ not Base64 @@";
  start_daemon();
  EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
  const std::string err = read_text(err_file(0));
  for (const char* line : {"ERROR libparlane::common: Failed to decode custom client config\n",
                           "INFO libparlane::platform::macos: Username: root\n",
                           "INFO libparlane::ipc: Started protected ipc service server: postfix=_service\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
  }
}

// The daemon on a full disk, in a mount namespace of its own with a small tmpfs: under its socket directory it
// serves all the same and warns that its pid file could not be written; under the preferences it answers a pushed
// record, logs that the record could not be stored, keeps the file it had as tomllib reads it and goes on serving;
// once there is room again the same record pushed a second time is stored (the daemon held it, its file did not,
// and a restart would have lost it), and so is the next push. The test reaches the namespace's files through /proc.
TEST_F(DaemonTest, OnAFullDiskTheDaemonServesAndKeepsWhatItHadStored) {
  const std::string fill =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" && { [ -z \"$2\" ] || cp -a \"$2\"/. \"$1\"/; } && "
      "{ dd if=/dev/zero of=\"$1\"/filler bs=4k 2>/dev/null; exec \"$3\"; }";
  auto start_on_full_disk = [&](const fs::path& place, const fs::path& staged) -> velmora::testing::BackgroundProcess& {
    daemons_.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", fill, "sh",
                                 place.string(), staged.string(), (bundle() / "service").string()},
        environment(), "/dev/null", err_file(daemons_.size()).string()));
    return *daemons_.back();
  };
  auto seen_by = [](const velmora::testing::BackgroundProcess& daemon, const fs::path& path) {
    return fs::path("/proc/" + std::to_string(daemon.pid()) + "/root") / path.relative_path();
  };
  auto options_in = [](const fs::path& file) {
    auto read = velmora::testing::run_python(
        "import sys, json, tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1], 'rb')).get('options', {})))\n",
        {file.string()});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    return read.exit_code == 0 ? nlohmann::json::parse(read.out) : nlohmann::json();
  };

  {
    SCOPED_TRACE("socket directory on a full disk");
    auto& daemon = start_on_full_disk(root() / "tmp", {});
    const fs::path endpoint = seen_by(daemon, socket());
    ASSERT_TRUE(wait_for([&] { return fs::exists(endpoint); })) << log_text();
    EXPECT_EQ(client({"get"}, 0, {}, endpoint)[0]["t"], "SyncConfig");
    const std::string pid_file = socket().string() + ".pid";
    EXPECT_TRUE(logged("Failed to write pid file for postfix '_service', path='" + pid_file +
                       "', err=failed to write pid file '" + pid_file + "': No space left on device (os error 28)"))
        << log_text();
    daemon.stop();
  }
  {
    SCOPED_TRACE("preferences on a full disk");
    const fs::path preferences = home() / "Library/Preferences/com.quorvel.Velmora";
    auto& first = start_daemon();
    ASSERT_EQ(client({"push", "before", "stored"})[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
    first.stop();
    const fs::path staged = dir_.path() / "preferences";
    fs::copy(preferences, staged);
    auto& daemon = start_on_full_disk(preferences, staged);
    ASSERT_TRUE(wait_for([&] { return read_text(socket().string() + ".pid") == std::to_string(daemon.pid()); }))
        << log_text();
    const fs::path file = seen_by(daemon, preferences / "Velmora2.toml");
    ASSERT_EQ(options_in(file), nlohmann::json::parse(R"({"before":"stored"})"));
    EXPECT_EQ(client({"push", "during", "full"})[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
    EXPECT_TRUE(logged("Failed to store 2 config:")) << log_text();
    EXPECT_EQ(options_in(file), nlohmann::json::parse(R"({"before":"stored"})"));
    for (const auto& entry : fs::directory_iterator(seen_by(daemon, preferences))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
    fs::remove(seen_by(daemon, preferences / "filler"));
    EXPECT_EQ(client({"push", "during", "full"})[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
    EXPECT_EQ(options_in(file), nlohmann::json::parse(R"({"before":"stored","during":"full"})"));
    EXPECT_EQ(client({"push", "after", "room"})[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
    EXPECT_EQ(options_in(file)["after"], "room");
    EXPECT_EQ(options_in(file)["before"], "stored");
  }
}

// Configuration files the daemon may not open: it runs as root without the capabilities that pass over file modes
// (setpriv), and both files have mode 000. It hands out no records (the defaults it serves are not the device's),
// makes no id over the first file and refuses to store a pushed record over the second, both files keeping their
// bytes. Once the files may be read, the next request answers the device's id and the stored options with the
// pushed one, which its file (as tomllib reads it) now holds beside the earlier one.
TEST_F(DaemonTest, ConfigurationFilesItMayNotOpenAreReadOnceTheyMayAndNeverReplaced) {
  const fs::path dir = home() / "Library/Preferences/com.quorvel.Velmora";
  auto& first = start_daemon();
  ASSERT_EQ(client({"push", "before", "stored"})[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  const auto stored = client({"get"})[0]["c"];
  ASSERT_TRUE(stored.is_array());
  const std::string id = stored[0]["id"];
  ASSERT_FALSE(id.empty());
  first.stop();
  const std::string first_file = read_text(dir / "Velmora.toml");
  const std::string second_file = read_text(dir / "Velmora2.toml");
  auto ids_made = [&] {
    std::size_t count = 0;
    const std::string text = log_text();
    for (auto at = text.find("ID is invalid"); at != std::string::npos; at = text.find("ID is invalid", at + 1)) ++count;
    return count;
  };
  const std::size_t ids_made_before = ids_made();
  fs::permissions(dir / "Velmora.toml", fs::perms::none);
  fs::permissions(dir / "Velmora2.toml", fs::perms::none);

  daemons_.push_back(std::make_unique<velmora::testing::BackgroundProcess>(
      std::vector<std::string>{"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search",
                               (bundle() / "service").string()},
      environment(), "/dev/null", err_file(daemons_.size()).string()));
  const std::string own = std::to_string(daemons_.back()->pid());
  ASSERT_TRUE(wait_for([&] { return read_text(socket().string() + ".pid") == own; })) << log_text();
  // A peer's records pushed meanwhile: its own second record, as a user's agent has it.
  const auto unread = client({"get", "send", R"({"t":"SyncConfig","c":[{},{"options":{"during":"unreadable"}}]})"});
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  EXPECT_TRUE(logged("Not handing out the configuration records: '" + (dir / "Velmora.toml").string() +
                     "' was not read whole"));
  EXPECT_EQ(unread[1], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  EXPECT_TRUE(logged("Failed to load config '" + (dir / "Velmora.toml").string() +
                     "': Failed to load configuration file"));
  EXPECT_TRUE(logged("Failed to store 2 config: Failed to write configuration file: it could not be read, and is "
                     "kept until it reads again"));
  EXPECT_EQ(ids_made(), ids_made_before);
  EXPECT_EQ(read_text(dir / "Velmora.toml"), first_file);
  EXPECT_EQ(read_text(dir / "Velmora2.toml"), second_file);

  fs::permissions(dir / "Velmora.toml", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "Velmora2.toml", fs::perms::owner_read | fs::perms::owner_write);
  const auto read = client({"get"})[0]["c"];
  ASSERT_TRUE(read.is_array());
  EXPECT_EQ(read[0]["id"], id);
  EXPECT_EQ(read[0]["key_pair"], stored[0]["key_pair"]);
  EXPECT_EQ(read[1]["options"], nlohmann::json::parse(R"({"before":"stored","during":"unreadable"})"));
  EXPECT_EQ(read_text(dir / "Velmora.toml"), first_file);
  auto toml = velmora::testing::run_python(
      "import sys, json, tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))['options']))\n",
      {(dir / "Velmora2.toml").string()});
  ASSERT_EQ(toml.exit_code, 0) << toml.err;
  EXPECT_EQ(nlohmann::json::parse(toml.out), nlohmann::json::parse(R"({"before":"stored","during":"unreadable"})"));
}

TEST_F(DaemonTest, SecondDaemonIsAnsweredRemovesNothingAndFailsToBind) {
  start_daemon();
  struct stat before {};
  ASSERT_EQ(::stat(socket().c_str(), &before), 0);
  auto& second = start_daemon(false);
  EXPECT_TRUE(wait_for([&] { return !second.running(); })) << "the second daemon keeps running";
  EXPECT_EQ(second.stop(), 1) << "a daemon that could not serve ends with a failure status";
  EXPECT_TRUE(logged("Failed to start ipc_service:"));
  struct stat after {};
  ASSERT_EQ(::stat(socket().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(client({"get"})[0]["t"], "SyncConfig");
}

// A daemon whose first file is damaged answers the second daemon's probe without records: it is as alive, so the
// second one still removes nothing and does not bind in its place.
TEST_F(DaemonTest, ADaemonThatHandsOutNoRecordsIsStillALiveDaemon) {
  const fs::path dir = home() / "Library/Preferences/com.quorvel.Velmora";
  fs::create_directories(dir);
  std::ofstream(dir / "Velmora.toml") << "salt = 'cut\n";
  auto& first = start_daemon();
  struct stat before {};
  ASSERT_EQ(::stat(socket().c_str(), &before), 0);
  auto& second = start_daemon(false);
  EXPECT_TRUE(wait_for([&] { return !second.running(); })) << "the second daemon keeps running";
  second.stop();
  EXPECT_TRUE(logged("Failed to start ipc_service:"));
  struct stat after {};
  ASSERT_EQ(::stat(socket().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(client({"get"})[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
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

// Another user made the socket directory before the daemon ever ran, and put directories that hold entries of
// theirs in the places of the socket and of its pid file. The daemon takes the directory over, moves both out of
// the way and serves; so does every later start. Before, the scrub failed, and once the directory was root's the
// socket's place stayed taken: no start of the daemon ever served again.
TEST_F(DaemonTest, ForeignDirectoriesInTheSocketsPlaceDoNotKeepTheDaemonDown) {
  fs::create_directories(socket_dir());
  for (const fs::path& taken : {socket(), fs::path(socket().string() + ".pid")}) {
    fs::create_directories(taken / "inner");
    std::ofstream(taken / "inner/file") << "theirs";
    for (const fs::path& p : {taken / "inner/file", taken / "inner", taken}) ::chown(p.c_str(), 4321, 4321);
  }
  ::chown(socket_dir().c_str(), 4321, 4321);
  ::chmod(socket_dir().c_str(), 0777);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start, directory taken over" : "later start");
    start_daemon();
    EXPECT_EQ(lstat(socket_dir()), nlohmann::json::parse(R"({"mode":457,"uid":0,"kind":"dir"})"));
    EXPECT_EQ(lstat(socket())["kind"], "socket");
    const auto answers = client({"get"});
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0]["t"], "SyncConfig");
    for (auto& daemon : daemons_) daemon->stop();
  }
  EXPECT_TRUE(logged("Moved a directory that holds entries out of the ipc socket's place"));
  // What the other user put there is kept aside, untouched.
  EXPECT_EQ(read_text(socket_dir() / "ipc_service.stale.1/inner/file"), "theirs");
  EXPECT_EQ(read_text(socket_dir() / "ipc_service.pid.stale.1/inner/file"), "theirs");
}

// Another user made the socket directory before the daemon first ran and listens on the socket's path with a
// server of their own, written in Python, that answers the configuration request as the daemon would. Before, the
// daemon took that for a live daemon: it left the socket alone, failed to bind, and every later start did the same,
// while the apps that synchronise their configuration told the other user's server their records. A live server
// now counts only when it runs as the daemon's own user: the impostor's socket is removed and the daemon serves.
TEST_F(DaemonTest, AServerOfAnotherUserInTheSocketsPlaceIsNoLiveDaemon) {
  fs::create_directories(socket_dir());
  ::chown(socket_dir().c_str(), 4321, 4321);
  ::chmod(socket_dir().c_str(), 0777);
  velmora::testing::BackgroundProcess impostor(std::vector<std::string>{
      "setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", velmora::testing::debian_python(), "-c",
      "import json, socket, sys\n"
      "record = [{'id': 'impostor', 'enc_id': '', 'password': '', 'salt': '', 'key_pair': [[], []],\n"
      "           'key_confirmed': False, 'keys_confirmed': {}},\n"
      "          {'rendezvous_server': '', 'nat_type': 0, 'serial': 0, 'unlock_pin': '', 'trusted_devices': '',\n"
      "           'socks': None, 'options': {}}]\n"
      "answer = json.dumps({'t': 'SyncConfig', 'c': record}, separators=(',', ':')).encode()\n"
      "framed = ((len(answer) << 2) | 3).to_bytes(4, 'little') + answer\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1])\n"
      "s.listen(8)\n"
      "while True:\n"
      "    conn, _ = s.accept()\n"
      "    if conn.recv(4096):\n"
      "        conn.sendall(framed)\n"
      "    conn.close()\n",
      socket().string()});
  ASSERT_TRUE(wait_for([&] { return lstat(socket())["kind"] == "socket"; })) << "the impostor did not listen";
  start_daemon();
  EXPECT_EQ(lstat(socket_dir()), nlohmann::json::parse(R"({"mode":457,"uid":0,"kind":"dir"})"));
  EXPECT_EQ(lstat(socket())["uid"], 0);
  const auto answers = client({"get"});
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0]["t"], "SyncConfig");
  EXPECT_NE(answers[0]["c"][0]["id"], "impostor") << "the client reached the other user's server";
  EXPECT_TRUE(logged("Ignoring a server of another user on ipc_service: uid=Some(4321), expected uid 0"));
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

// The console user makes a mount namespace of their own (an unprivileged user namespace), mounts a file system over
// the bundle's directory there and runs another program (Debian's python3 copied in) under the app's name. Its
// executable path reads as the app's, which in the daemon's view is the real app: before, the daemon admitted it
// and answered the device's records. Now the path must lead to the very file the peer runs, and it is refused.
TEST_F(DaemonTest, AProgramInTheAppsPlaceOfAnotherMountNamespaceIsRefused) {
  ASSERT_EQ(::chown(console().c_str(), 4321, 4321), 0);
  const std::vector<std::string> as_console_user = {"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups",
                                                    "unshare", "--user", "--map-root-user", "--mount", "sh", "-c"};
  auto run_in_own_namespace = [&](const std::string& script) {
    std::vector<std::string> argv = as_console_user;
    argv.push_back(script);
    velmora::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    return velmora::testing::run_process(argv, options);
  };
  const auto probe = run_in_own_namespace("mount -t tmpfs none '" + bundle().string() + "' && echo mounted");
  ASSERT_EQ(probe.out, "mounted\n") << "this test needs unprivileged user and mount namespaces (unshare -Urm as uid "
                                       "4321, then a tmpfs mount); they failed: "
                                    << probe.err;
  start_daemon();
  const fs::path app = bundle() / "Velmora";
  const std::string impostor = "mount -t tmpfs none '" + bundle().string() + "' && cp '" +
                               fs::canonical("/usr/bin/python3").string() + "' '" + app.string() + "' && '" +
                               app.string() + "' '" +
                               (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string() + "' '" +
                               socket().string() + "' get";
  const auto refused = run_in_own_namespace(impostor);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "{\"closed\": true}\n");
  EXPECT_TRUE(logged("due to executable mismatch: postfix=_service"));
  EXPECT_TRUE(logged("err=Peer executable path '" + app.string() + "' of pid "));
  EXPECT_TRUE(logged("does not lead to the program that process runs"));
  // The app itself, run by the console user, is still served.
  EXPECT_EQ(client({"get"}, 4321)[0]["t"], "SyncConfig");
}

// custom.txt signed by PyNaCl with the key the test build carries; the lines of a refused file come after the
// logger started, and a refused file changes nothing (the application name stays, so does the socket's place).
// Configuration files the daemon cannot use: a first file that names a field twice and a named pipe in the place of
// the second. The daemon serves all the same, logs each with its reason, keeps a copy of the rejected file, hands out
// no records (its defaults are not the device's: an agent took them over the user's), and stores a pushed record
// as files that Python's TOML reader reads.
TEST_F(DaemonTest, DamagedConfigurationFilesAreReportedAndServedAround) {
  const fs::path dir = home() / "Library/Preferences/com.quorvel.Velmora";
  fs::create_directories(dir);
  const std::string damaged = "enc_id = 'one'\nenc_id = 'two'\n";
  std::ofstream(dir / "Velmora.toml") << damaged;
  ASSERT_EQ(::mkfifo((dir / "Velmora2.toml").c_str(), 0600), 0);
  start_daemon();
  const auto lines = client({"get", "send", R"({"t":"SyncConfig","c":[{"id":"123456789"},{"options":{"oracle-key":"after-damage"}}]})",
                             "get"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  EXPECT_TRUE(logged("Not handing out the configuration records: '" + (dir / "Velmora.toml").string() +
                     "' was not read whole"));
  EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
  // The pushed records replaced both files and are the device's from then on.
  ASSERT_TRUE(lines[2]["c"].is_array()) << lines[2];
  EXPECT_EQ(lines[2]["c"][0]["id"], "123456789");
  EXPECT_EQ(lines[2]["c"][1]["options"], nlohmann::json::parse(R"({"oracle-key":"after-damage"})"));
  EXPECT_TRUE(logged("Failed to load config '" + (dir / "Velmora.toml").string() +
                     "': Bad TOML data: duplicate field `enc_id`"));
  EXPECT_TRUE(logged("Failed to load config '" + (dir / "Velmora2.toml").string() +
                     "': Failed to read configuration file"));
  EXPECT_EQ(read_text(dir / "Velmora.toml.bad"), damaged);
  auto toml = velmora::testing::run_python(
      "import sys, tomllib\nprint(tomllib.load(open(sys.argv[1], 'rb'))['options']['oracle-key'])\n",
      {(dir / "Velmora2.toml").string()});
  EXPECT_EQ(toml.out, "after-damage\n") << toml.err;
  toml = velmora::testing::run_python("import sys, tomllib\nprint(tomllib.load(open(sys.argv[1], 'rb'))['enc_id'] != '')\n",
                                      {(dir / "Velmora.toml").string()});
  EXPECT_EQ(toml.out, "True\n") << toml.err;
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

// launchd's stop (SIGTERM) and a stop from a terminal (SIGINT) end the daemon with status 0, with its socket and
// pid file removed and the stop in its log, also while a peer is connected in the middle of a frame. Before, the
// signal ended it where it stood (status 143 or 130) and both files stayed behind.
TEST_F(DaemonTest, AStopSignalEndsItWithStatusZeroAndItsFilesRemoved) {
  struct Case {
    int signal_number;
    std::string line;
  };
  const Case cases[] = {{SIGTERM, "Stopped ipc_service server on signal 15: socket and pid file removed"},
                        {SIGINT, "Stopped ipc_service server on signal 2: socket and pid file removed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto& daemon = start_daemon();
    const fs::path held = dir_.path() / ("held" + std::to_string(c.signal_number));
    velmora::testing::BackgroundProcess peer(
        {(bundle() / "Velmora").string(), (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string(),
         socket().string(), "bytes", "01", "hold", "60"},
        {}, held.string());
    ASSERT_TRUE(wait_for([&] { return read_text(held).find("held") != std::string::npos; })) << read_text(held);
    ASSERT_EQ(::kill(daemon.pid(), c.signal_number), 0);
    ASSERT_TRUE(wait_for([&] { return !daemon.running(); }, std::chrono::seconds(20))) << "the daemon did not end";
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(lstat(socket())["kind"], "missing");
    EXPECT_EQ(lstat(socket().string() + ".pid")["kind"], "missing");
    EXPECT_EQ(lstat(socket_dir())["kind"], "dir");
    EXPECT_TRUE(logged(c.line)) << log_text();
  }
}

// A daemon that could not serve ends with status 1 and the reason in its log, and one started by another user than
// root says so in its log, which is that user's (here it then cannot make its socket directory in root's place).
// Before, both ended with status 0 and nothing said that the start was by the wrong user.
TEST_F(DaemonTest, ADaemonThatCannotServeEndsWithAFailureStatus) {
  const fs::path user_home = dir_.path() / "user-home";
  fs::create_directories(user_home);
  ASSERT_EQ(::chown(user_home.c_str(), 4321, 4321), 0);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;  // what runs the daemon
    fs::path home;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a file in the socket directory's place", {}, home(), {"Failed to start ipc_service: "}},
      {"started by uid 4321",
       {"setpriv", "--reuid=4321", "--regid=4321", "--clear-groups"},
       user_home,
       {"WARN [", "(uid 4321), not as root: it is meant to be started by launchd as root", "Failed to start ipc_service: "}},
  };
  std::ofstream(socket_dir()) << "not a directory";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.prefix;
    argv.push_back((bundle() / "service").string());
    velmora::testing::ProcessOptions options;
    options.env = environment();
    options.env["HOME"] = c.home.string();
    options.timeout = std::chrono::seconds(30);
    const auto result = velmora::testing::run_process(argv, options);
    EXPECT_FALSE(result.timed_out);
    std::string said = result.err;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c.home / "Library/Logs", ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) said += read_text(it->path());
    }
    EXPECT_EQ(result.exit_code, 1) << said;
    for (const std::string& line : c.lines) EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }
  EXPECT_EQ(read_text(socket_dir()), "not a directory");
}

}  // namespace
}  // namespace service::testing
