// The bundle swap script run whole by bash as root, with the stand-in launchctl, ps, ditto and xattr leading PATH:
// the old daemon and agent are real jobs of the stand-in launchctl, the new bundle's service writes the property
// lists, the open application is relaunched through the stand-in open, and what the script leaves is read back
// through plistlib and launchctl's own records. The script's `sleep` waits on the test's manual clock, moved on
// only once the jobs have settled, so its limits are counted in its own seconds and none passes for real.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../common/tests/service_sandbox.hpp"
#include "script_clock.hpp"
#include "service/config/app_name.hpp"
#include "service/platform/update_installer.hpp"
#include "service/platform/update_script.hpp"
#include "velmora/base/read_whole.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDaemonLabel = "com.quorvel.Parlane_service";
constexpr const char* kAgentLabel = "com.quorvel.Parlane_server";

// How the new bundle's programs behave: the property-list writer writes, fails or never ends; the service and the
// agent get ready (listen on their socket) or never do.
struct Behaviour {
  enum class Writer { kWrites, kFails, kHangs } writer = Writer::kWrites;
  bool service_gets_ready = true;
  bool agent_gets_ready = true;
  bool service_exits = false;  // the service ends on its own right after its start, before it listens
};

// One program for the bundle's service and app: --write-plists writes both property lists; --service and --server
// listen on their socket; each role (the application without a flag, "writer" for --write-plists) notes
// "<pid> <version> <clock>" in <root>/tmp/<role>.started once it is ready or has written, and in <role>.ended when
// SIGTERM ends it (<clock> is the script's manual clock, in seconds).
std::string fake_program(const std::string& version, const Behaviour& behaviour) {
  const char* writer = behaviour.writer == Behaviour::Writer::kWrites  ? "writes"
                       : behaviour.writer == Behaviour::Writer::kFails ? "fails"
                                                                       : "hangs";
  return std::string("#!/usr/bin/python3\n") +
         "import os, plistlib, signal, socket, sys\n"
         "VERSION = '" + version + "'\n"
         "WRITER = '" + writer + "'\n"
         "READY = {'service': " + (behaviour.service_gets_ready ? "True" : "False") +
         ", 'agent': " + (behaviour.agent_gets_ready ? "True" : "False") + ", 'gui': True}\n"
         "SERVICE_EXITS = " + (behaviour.service_exits ? "True" : "False") + "\n"
         "bundle = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))\n"
         "root = bundle[:-len('/Applications/Parlane.app')]\n"
         "def clock():\n"
         "    try:\n"
         "        return int(open(os.environ['VELMORA_STATE_DIR'] + '/clock').read())\n"
         "    except (KeyError, OSError, ValueError):\n"
         "        return -1\n"
         "def note(role, what='started'):\n"
         "    with open(f'{root}/tmp/{role}.{what}', 'a') as f:\n"
         "        f.write(f'{os.getpid()} {VERSION} {clock()}\\n')\n"
         "bound = None\n"
         "def note_end(role):\n"
         "    def ended(signum, frame):\n"
         "        note(role, 'ended')\n"
         "        if bound:\n"
         "            os.unlink(bound)\n"  // a server that ends cleanly leaves no socket file behind
         "        sys.exit(0)\n"
         "    signal.signal(signal.SIGTERM, ended)\n"
         "if '--write-plists' in sys.argv:\n"
         "    if WRITER == 'fails':\n"
         "        sys.exit('cannot write the property lists')\n"
         "    if WRITER == 'hangs':\n"
         "        note_end('writer')\n"
         "        note('writer')\n"
         "        while True:\n"
         "            signal.pause()\n"
         "    for folder, label, program, flag in (\n"
         "            ('LaunchDaemons', '" + kDaemonLabel + "', 'service', '--service'),\n"
         "            ('LaunchAgents', '" + kAgentLabel + "', 'Parlane', '--server')):\n"
         "        with open(f'{root}/Library/{folder}/{label}.plist', 'wb') as f:\n"
         "            plistlib.dump({'Label': label, 'ProgramArguments': [f'{bundle}/Contents/MacOS/{program}', flag],\n"
         "                           'ExitTimeOut': 5, 'Version': VERSION}, f)\n"
         "    note('writer')\n"
         "    sys.exit(0)\n"
         "role = 'service' if '--service' in sys.argv else 'agent' if '--server' in sys.argv else 'gui'\n"
         "note_end(role)\n"
         "if role != 'gui':\n"
         "    path = root + ('/tmp/Parlane-service/ipc_service' if role == 'service' else f'/tmp/Parlane-{os.getuid()}/ipc')\n"
         "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
         "    try:\n"
         "        os.unlink(path)\n"  // an earlier program's socket file must not stand for this one
         "    except FileNotFoundError:\n"
         "        pass\n"
         "    if READY[role] and not (role == 'service' and SERVICE_EXITS):\n"
         "        s = socket.socket(socket.AF_UNIX)\n"
         "        s.bind(path)\n"
         "        s.listen()\n"
         "        bound = path\n"
         "note(role)\n"
         "if role == 'service' and SERVICE_EXITS:\n"
         "    sys.exit(3)\n"
         "while True:\n"
         "    signal.pause()\n";
}

// A /proc file's text, or "" once its process is gone (a read then fails with ESRCH, which a stream iterator throws).
std::string proc_file(const fs::path& path) { return velmora::read_whole_file(path).value_or(std::string()); }

class SwapRun : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    config::set_app_name("Parlane");
    if (::geteuid() != 0) throw velmora::testing::TestSetupError("the swap runs as root (it gives the bundle to 0:0)");
    for (const char* name : {"launchctl", "ps", "ditto", "xattr", "open", "hdiutil", "PlistBuddy"}) {
      fs::create_directories(tools_);
      fs::copy_file(fs::path(VELMORA_TEST_TOOL_DIR) / name, tools_ / name);
    }
    fs::create_directories(dir_.path() / "state");
    env_ = {{"VELMORA_STATE_DIR", (dir_.path() / "state").string()}};
    // The script's waits run on a manual clock: its `sleep` is ours.
    std::ofstream(tools_ / "sleep") << testing::kClockSleepProgram;
    ::chmod((tools_ / "sleep").c_str(), 0755);
    // The jobs are orphans once the tool that started them exits; as their subreaper this test reaps them, so
    // that an ended job is gone (not a zombie that `kill -0` still finds) when the script looks again.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    clock_ = std::make_unique<testing::ScriptClock>(dir_.path() / "state",
                                                    [this](pid_t sleeper) { return settled(sleeper); });
    values_.agent_plist = (root_ / "Library/LaunchAgents" / kAgentLabel).string() + ".plist";
    values_.session_uids = "0";
    values_.agent_label = kAgentLabel;
    values_.app_name = "Parlane";
    values_.daemon_label = kDaemonLabel;
    values_.daemon_plist = (root_ / "Library/LaunchDaemons" / kDaemonLabel).string() + ".plist";
    values_.staging_dir = (root_ / "tmp/.parlaneupdate-root-swap01").string();
    values_.installed_bundle = (root_ / "Applications/Parlane.app").string();
    values_.daemon_plist_backup = values_.staging_dir + "/daemon_plist.bak";
    values_.agent_plist_backup = values_.staging_dir + "/agent_plist.bak";
    values_.extracted_bundle = values_.staging_dir + "/Parlane.app";
    values_.tool_dir = tools_.string();
    for (const char* d : {"Library/LaunchDaemons", "Library/LaunchAgents", "var/root"}) fs::create_directories(root_ / d);
    fs::create_directories(values_.staging_dir);
    ::chmod(values_.staging_dir.c_str(), 0700);
  }

  void TearDown() override {
    // A swap script the installer started and that is still running (a failed wait) ends first.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string args = proc_file(entry.path() / "cmdline");
      if (args.find((root_ / "tmp/.parlaneupdate-root-").string()) != std::string::npos &&
          args.find("parlane_update.sh") != std::string::npos) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
      }
    }
    // The jobs this test started end through the tool that started them (it signals only its own pids).
    for (const char* label : {kDaemonLabel, kAgentLabel}) launchctl({"bootout", std::string("system/") + label});
    for (const char* domain : {"login/100008/", "gui/65534/"}) launchctl({"bootout", domain + std::string(kAgentLabel)});
    // The application the swap relaunched through open: ended by its pid while its command line is still this
    // test's bundle.
    std::ifstream in(root_ / "tmp/gui.started");
    for (std::string line; std::getline(in, line);) {
      const long pid = std::stol(line);
      const std::string args = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (args.find(values_.installed_bundle) != std::string::npos) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    if (clock_) {
      EXPECT_EQ(clock_->unsettled_waits(), 0) << "the script's clock moved on before the jobs had settled";
      EXPECT_EQ(clock_->bad_requests(), 0) << "the script slept for something that is no number of seconds";
    }
    clock_.reset();
    reap_jobs(std::chrono::seconds(10));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ServiceSandbox::TearDown();
  }

  static void write_bundle(const fs::path& bundle, const std::string& version, const Behaviour& behaviour = {}) {
    fs::create_directories(bundle / "Contents/MacOS");
    auto written = velmora::testing::run_python(
        "import plistlib,sys\n"
        "open(sys.argv[1],'wb').write(plistlib.dumps({'CFBundleShortVersionString':sys.argv[2]}))\n",
        {(bundle / "Contents/Info.plist").string(), version});
    if (written.exit_code != 0) throw velmora::testing::TestSetupError("plistlib: " + written.err);
    for (const char* name : {"Parlane", "service"}) {
      std::ofstream(bundle / "Contents/MacOS" / name) << fake_program(version, behaviour);
      ::chmod((bundle / "Contents/MacOS" / name).c_str(), 0755);
    }
  }

  // The pids the bundle's programs noted in <root>/tmp/<role>.started (roles: service, agent, gui, writer).
  std::set<long> noted_pids(std::initializer_list<const char*> roles) const {
    std::set<long> pids;
    for (const char* role : roles) {
      std::ifstream in(root_ / "tmp" / (std::string(role) + ".started"));
      for (long pid = 0; in >> pid;) {
        pids.insert(pid);
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      }
    }
    return pids;
  }

  static char process_state(long pid) {
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
  }

  // Reaps the jobs that ended (orphans of this test); the test's own children are left to their owners.
  void reap_ended_jobs() {
    const std::lock_guard lock(own_children_mutex_);
    for (long pid : noted_pids({"service", "agent", "gui"})) {
      if (!own_children_.contains(pid)) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    }
  }

  void reap_jobs(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reap_ended_jobs();
      bool left = false;
      for (long pid : noted_pids({"service", "agent", "gui"})) left = left || process_state(pid) == 'Z';
      if (!left || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static long parent_of(long pid) {
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = -1;
    fields >> state >> parent;
    return parent;
  }

  // Whether the script may see time pass: every program of the bundles that runs has noted that it is ready (or
  // has written), every ended job has been reaped, and what the sleeping script started in the background (the
  // list writer) already runs as the bundle's program rather than as the shell that is about to run it.
  bool settled(pid_t sleeper) {
    const long script = sleeper > 0 ? parent_of(sleeper) : -1;
    reap_ended_jobs();
    {
      const std::lock_guard lock(own_children_mutex_);
      for (long pid : noted_pids({"service", "agent", "gui"})) {
        if (!own_children_.contains(pid) && process_state(pid) == 'Z') return false;
      }
    }
    const std::set<long> noted = noted_pids({"service", "agent", "gui", "writer"});
    const std::string prefix = root_.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::stol(name);
      std::istringstream cmdline(proc_file(entry.path() / "cmdline"));
      std::vector<std::string> args;
      for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
      // The bundle's programs are Python scripts: the interpreter, then the program's path.
      const bool bundle_program =
          args.size() >= 2 && args[1].starts_with(prefix) && args[1].find("/Contents/MacOS/") != std::string::npos;
      if (!bundle_program) {
        if (script > 0 && pid != sleeper && parent_of(pid) == script && process_state(pid) != 'Z') return false;
        continue;
      }
      if (process_state(pid) != 'Z' && !noted.contains(pid)) return false;
    }
    return true;
  }

  void own_child(long pid) {
    const std::lock_guard lock(own_children_mutex_);
    own_children_.insert(pid);
  }

  velmora::testing::ProcessResult launchctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (tools_ / "launchctl").string());
    velmora::testing::ProcessOptions options;
    options.env = env_;
    options.timeout = std::chrono::seconds(30);
    return velmora::testing::run_process(arguments, options);
  }

  // "<pid> <version>" of the last start of the role, once there are at least `starts` of them (bounded wait).
  std::pair<long, std::string> last_start(const std::string& role, std::size_t starts) {
    const fs::path file = root_ / "tmp" / (role + ".started");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < until) {
      lines.clear();
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= starts) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (lines.size() < starts) return {-1, "only " + std::to_string(lines.size()) + " starts of " + role};
    std::istringstream last(lines.back());
    std::pair<long, std::string> start;
    last >> start.first >> start.second;
    return start;
  }

  struct Note {
    long pid = -1;
    std::string version;
    long clock = -1;
  };
  // Every line of <root>/tmp/<role>.<what> ("started" or "ended").
  std::vector<Note> notes(const std::string& role, const std::string& what) const {
    std::vector<Note> found;
    std::ifstream in(root_ / "tmp" / (role + "." + what));
    for (Note note; in >> note.pid >> note.version >> note.clock;) found.push_back(note);
    return found;
  }
  // The clock reading at which the process noted `what`, or -1.
  long noted_at(const std::string& role, const std::string& what, long pid) const {
    for (const Note& note : notes(role, what)) {
      if (note.pid == pid) return note.clock;
    }
    return -1;
  }

  // The old bundle installed and its daemon and agent running as the installer finds them.
  // `agent_start`: the launchctl verb and options that start the old agent (its property list is appended).
  void install_old_and_start(std::vector<std::string> agent_start = {"load", "-w"}) {
    write_bundle(values_.installed_bundle, "1.5.0");
    ASSERT_EQ(velmora::testing::run_process({values_.installed_bundle + "/Contents/MacOS/service", "--write-plists"})
                  .exit_code,
              0);
    fs::copy_file(values_.daemon_plist, values_.daemon_plist_backup);
    fs::copy_file(values_.agent_plist, values_.agent_plist_backup);
    auto daemon = launchctl({"bootstrap", "system", values_.daemon_plist});
    ASSERT_EQ(daemon.exit_code, 0) << daemon.err;
    agent_start.push_back(values_.agent_plist);
    auto agent = launchctl(agent_start);
    ASSERT_EQ(agent.exit_code, 0) << agent.err;
    old_daemon_ = last_start("service", 1);
    old_agent_ = last_start("agent", 1);
    ASSERT_EQ(old_daemon_.second, "1.5.0");
    ASSERT_EQ(old_agent_.second, "1.5.0");
  }

  velmora::testing::ProcessResult run_script() {
    auto script = fill_update_script(values_);
    if (!script) return {.exit_code = -1, .out = {}, .err = script.error()};
    const fs::path path = fs::path(values_.staging_dir) / "parlane_update.sh";
    std::ofstream(path) << *script;
    velmora::testing::ProcessOptions options;
    options.env = env_;
    options.timeout = std::chrono::seconds(240);
    return velmora::testing::run_process({"/bin/bash", path.string()}, options);
  }

  // The running job's pid as the stand-in launchctl prints it, or -1.
  long job_pid(const std::string& label) { return job_pid_at("system/" + label); }
  long job_pid_at(const std::string& target) {
    auto printed = launchctl({"print", target});
    if (printed.out.find("state = running") == std::string::npos) return -1;
    const auto at = printed.out.find("pid = ");
    return at == std::string::npos ? -1 : std::stol(printed.out.substr(at + 6));
  }

  std::string bundle_version() {
    auto read = velmora::testing::run_python(
        "import plistlib,sys\nprint(plistlib.load(open(sys.argv[1],'rb'))['CFBundleShortVersionString'])\n",
        {values_.installed_bundle + "/Contents/Info.plist"});
    return read.exit_code == 0 ? read.out : "unreadable: " + read.err;
  }

  std::string log() {
    return fs::exists(values_.staging_dir + "/parlane_root_update.log")
               ? velmora::testing::read_file(values_.staging_dir + "/parlane_root_update.log")
               : std::string("(no log)");
  }

  fs::path root_ = root();
  fs::path tools_ = dir_.path() / "tools";
  std::map<std::string, std::string> env_;
  UpdateScriptValues values_;
  std::pair<long, std::string> old_daemon_, old_agent_;
  std::unique_ptr<testing::ScriptClock> clock_;
  std::mutex own_children_mutex_;
  std::set<long> own_children_;
};

TEST_F(SwapRun, ACycleInstallsTheNewBundleAndLeavesItsJobsRunning) {
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  write_bundle(values_.extracted_bundle, "1.6.0");
  // The application is open for session user 0: the swap stops it and opens the new one once committed.
  velmora::testing::BackgroundProcess application({values_.installed_bundle + "/Contents/MacOS/Parlane"});
  own_child(application.pid());
  const auto old_application = last_start("gui", 1);
  ASSERT_EQ(old_application.first, application.pid());
  auto ran = run_script();
  ASSERT_EQ(ran.exit_code, 0) << ran.err << log();
  const auto reopened = last_start("gui", 2);
  EXPECT_EQ(reopened.second, "1.6.0");
  EXPECT_NE(reopened.first, old_application.first);
  EXPECT_FALSE(application.running()) << "the old application was left running";
  EXPECT_FALSE(fs::exists(values_.staging_dir)) << "the staging directory is left";
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".bak"));
  EXPECT_FALSE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.6.0\n");
  // The property lists are the new service's, as plistlib reads them.
  auto plists = velmora::testing::run_python(
      "import plistlib,sys\n"
      "for p in sys.argv[1:]:\n"
      "    d = plistlib.load(open(p,'rb'))\n"
      "    print(d['Label'], d['Version'], ' '.join(d['ProgramArguments']))\n",
      {values_.daemon_plist, values_.agent_plist});
  EXPECT_EQ(plists.out, std::string(kDaemonLabel) + " 1.6.0 " + values_.installed_bundle +
                            "/Contents/MacOS/service --service\n" + kAgentLabel + " 1.6.0 " +
                            values_.installed_bundle + "/Contents/MacOS/Parlane --server\n")
      << plists.err;
  // Both jobs run the new bundle: the pid launchctl records is the one the new program noted.
  const auto daemon = last_start("service", 2);
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(daemon.second, "1.6.0");
  EXPECT_EQ(agent.second, "1.6.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
  EXPECT_NE(daemon.first, old_daemon_.first);
  EXPECT_NE(agent.first, old_agent_.first);
  for (const std::string& path : {values_.installed_bundle, values_.installed_bundle + "/Contents/MacOS/service",
                                 values_.installed_bundle + "/Contents/MacOS/Parlane"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
  }
}

// The new bundle's service cannot write the property lists: the old bundle, its property lists and its jobs come
// back, and the failure marker stops the next attempt.
TEST_F(SwapRun, ANewServiceThatCannotWriteThePlistsRollsTheOldBundleBack) {
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  const std::string old_daemon_plist = velmora::testing::read_file(values_.daemon_plist);
  const std::string old_agent_plist = velmora::testing::read_file(values_.agent_plist);
  write_bundle(values_.extracted_bundle, "1.6.0", {.writer = Behaviour::Writer::kFails});
  auto ran = run_script();
  EXPECT_NE(ran.exit_code, 0);
  const std::string text = log();
  EXPECT_NE(text.find("[root-update] CRITICAL: new binary failed to write plists"), std::string::npos) << text;
  EXPECT_NE(text.find("[root-update] Rollback daemon and agents verified healthy"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.5.0\n");
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".bak"));
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".failed-update"));
  EXPECT_EQ(velmora::testing::read_file(values_.daemon_plist), old_daemon_plist);
  EXPECT_EQ(velmora::testing::read_file(values_.agent_plist), old_agent_plist);
  const auto daemon = last_start("service", 2);
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(daemon.second, "1.5.0");
  EXPECT_EQ(agent.second, "1.5.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
}

// The agent runs in its session's own domain: the login window's for root (loaded with -S LoginWindow into the
// audit session root's domain names), the GUI domain for another user. One cycle leaves the new agent there, as
// that user, and nothing of it in the system domain.
struct AgentSession {
  const char* name;
  const char* session_uids;
  std::vector<std::string> agent_start;
  const char* agent_domain;
  uid_t agent_uid;
};

void PrintTo(const AgentSession& session, std::ostream* out) { *out << session.name; }

class SwapRunSession : public SwapRun, public ::testing::WithParamInterface<AgentSession> {};

TEST_P(SwapRunSession, ACycleLeavesTheNewAgentInItsSessionsDomain) {
  const AgentSession& session = GetParam();
  nlohmann::json listed;
  listed["domains"]["user/0"]["asid"] = 100008;
  listed["domains"]["login/100008"] = nlohmann::json::object();
  listed["domains"]["gui/65534"] = nlohmann::json::object();
  velmora::testing::write_file(dir_.path() / "state/launchd.json", listed.dump());
  // Another user's agent reaches the clock, its socket folder and its notes.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((root_ / "tmp").c_str(), 0777);
  values_.session_uids = session.session_uids;
  ASSERT_NO_FATAL_FAILURE(install_old_and_start(session.agent_start));
  const std::string agent_target = std::string(session.agent_domain) + "/" + kAgentLabel;
  ASSERT_EQ(job_pid_at(agent_target), old_agent_.first);
  write_bundle(values_.extracted_bundle, "1.6.0");
  auto ran = run_script();
  ASSERT_EQ(ran.exit_code, 0) << ran.err << log();
  EXPECT_EQ(bundle_version(), "1.6.0\n");
  EXPECT_FALSE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(agent.second, "1.6.0");
  EXPECT_EQ(job_pid_at(agent_target), agent.first);
  EXPECT_EQ(launchctl({"print", std::string("system/") + kAgentLabel}).exit_code, 113) << "an agent in the system domain";
  EXPECT_NE(noted_at("agent", "ended", old_agent_.first), -1) << "the old agent was not ended by SIGTERM";
  std::istringstream status(proc_file("/proc/" + std::to_string(agent.first) + "/status"));
  std::string uid_line;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) uid_line = line;
  }
  const std::string uid = std::to_string(session.agent_uid);
  EXPECT_EQ(uid_line, "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
  const auto daemon = last_start("service", 2);
  EXPECT_EQ(daemon.second, "1.6.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SwapRunSession,
    ::testing::Values(AgentSession{"LoginWindowOfRoot", "0", {"load", "-w", "-S", "LoginWindow"}, "login/100008", 0},
                      AgentSession{"GuiSessionOfAUser", "65534", {"bootstrap", "gui/65534"}, "gui/65534", 65534}),
    [](const ::testing::TestParamInfo<AgentSession>& case_info) { return std::string(case_info.param.name); });

// A new bundle that fails in a way the script can only wait out: the script gives up after its limit on the
// manual clock (measured from the failing program's start to the SIGTERM that ends it, or for one that ends on its
// own to the start of the old program in its place), and the old bundle, its property lists and its jobs come back
// with the failure marker left.
struct WaitedOutFailure {
  const char* name;
  Behaviour behaviour;
  const char* logged;
  const char* role;           // the program that never finishes or never gets ready
  long limit;                 // clock seconds from its start to its end
  std::size_t service_starts; // starts of each role once the old jobs run again
  std::size_t agent_starts;
  bool ends_itself = false;
};

void PrintTo(const WaitedOutFailure& failure, std::ostream* out) { *out << failure.name; }

class SwapRunWaitedOut : public SwapRun, public ::testing::WithParamInterface<WaitedOutFailure> {};

TEST_P(SwapRunWaitedOut, RollsTheOldBundleBackAfterItsLimit) {
  const WaitedOutFailure& failure = GetParam();
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  const std::string old_daemon_plist = velmora::testing::read_file(values_.daemon_plist);
  const std::string old_agent_plist = velmora::testing::read_file(values_.agent_plist);
  write_bundle(values_.extracted_bundle, "1.6.0", failure.behaviour);
  auto ran = run_script();
  EXPECT_NE(ran.exit_code, 0);
  const std::string text = log();
  EXPECT_NE(text.find(failure.logged), std::string::npos) << text;
  EXPECT_NE(text.find("[root-update] Rollback daemon and agents verified healthy"), std::string::npos) << text;
  // The failing program: started once, as the new version, and ended exactly at the limit.
  const std::vector<Note> starts = notes(failure.role, "started");
  std::vector<Note> failing;
  long next_start = -1;
  for (const Note& note : starts) {
    if (!failing.empty() && next_start < 0) next_start = note.clock;
    if (note.version == "1.6.0") failing.push_back(note);
  }
  ASSERT_EQ(failing.size(), 1u) << failure.role;
  const long ended = failure.ends_itself ? next_start : noted_at(failure.role, "ended", failing[0].pid);
  EXPECT_EQ(ended - failing[0].clock, failure.limit) << "started at " << failing[0].clock << ", ended at " << ended;
  EXPECT_TRUE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.5.0\n");
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".bak"));
  EXPECT_FALSE(fs::exists(values_.installed_bundle + ".failed-update"));
  EXPECT_EQ(velmora::testing::read_file(values_.daemon_plist), old_daemon_plist);
  EXPECT_EQ(velmora::testing::read_file(values_.agent_plist), old_agent_plist);
  const auto daemon = last_start("service", failure.service_starts);
  const auto agent = last_start("agent", failure.agent_starts);
  EXPECT_EQ(notes("service", "started").size(), failure.service_starts);
  EXPECT_EQ(notes("agent", "started").size(), failure.agent_starts);
  EXPECT_EQ(daemon.second, "1.5.0");
  EXPECT_EQ(agent.second, "1.5.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SwapRunWaitedOut,
    ::testing::Values(
        WaitedOutFailure{"PlistWriterHangs", {.writer = Behaviour::Writer::kHangs},
                         "[root-update] CRITICAL: new binary failed to write plists", "writer", 60, 2, 2},
        WaitedOutFailure{"NewDaemonNeverGetsReady", {.service_gets_ready = false},
                         "[root-update] CRITICAL: daemon failed readiness check, restoring", "service", 30, 3, 2},
        // 30 of the readiness wait, then 2 of stability each in the rollback's stop of the daemon and of the agents
        WaitedOutFailure{"NewDaemonExitsAfterItsStart", {.service_exits = true},
                         "[root-update] CRITICAL: daemon failed readiness check, restoring", "service", 34, 3, 2, true},
        WaitedOutFailure{"NewAgentNeverGetsReady", {.agent_gets_ready = false},
                         // 30 of the readiness wait, then the rollback's check that the daemon stopped: 1 until
                         // the ended daemon is reaped (this test reaps only while the script sleeps), 2 of stability
                         "[root-update] CRITICAL: agent bootstrap failed, rolling back", "agent", 33, 3, 3}),
    [](const ::testing::TestParamInfo<WaitedOutFailure>& case_info) { return std::string(case_info.param.name); });

// The installer attaches a release image with the stand-in hdiutil, checks it and starts the swap script, which
// runs to its end on its own: the installed bundle is the image's and both jobs run it.
TEST_F(SwapRun, TheInstallersSwapRunsToTheNewBundle) {
  ASSERT_NO_FATAL_FAILURE(install_old_and_start());
  fs::remove_all(values_.staging_dir);
  write_bundle(dir_.path() / "release/Parlane.app", "1.6.0");
  const fs::path image = dir_.path() / "parlane-1.6.0-x86_64.dmg";
  auto packed = velmora::testing::run_python(
      "import sys,tarfile\nwith tarfile.open(sys.argv[1],'w') as t: t.add(sys.argv[2], arcname='Parlane.app')\n",
      {image.string(), (dir_.path() / "release/Parlane.app").string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  velmora::testing::ScopedEnv tools{"VELMORA_TOOL_DIR", tools_.string()};
  velmora::testing::ScopedEnv state{"VELMORA_STATE_DIR", env_["VELMORA_STATE_DIR"]};
  InstallerHooks hooks;
  hooks.no_active_sessions = [] { return true; };
  hooks.session_users = [] { return std::vector<std::uint32_t>{0}; };
  hooks.sleep = [](std::chrono::seconds) {};
  auto installed = install_root_update(image, "1.6.0", hooks);
  ASSERT_TRUE(installed) << installed.error();
  std::vector<fs::path> staging;
  for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
    if (e.path().filename().string().starts_with(".parlaneupdate-root-")) staging.push_back(e.path());
  }
  ASSERT_EQ(staging.size(), 1u);
  // The script removes its staging directory once the update is committed, or leaves the marker on failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (fs::exists(staging[0]) && !fs::exists(root_ / "var/root/.parlaneupdate_failed") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path log_file = staging[0] / "parlane_root_update.log";
  ASSERT_FALSE(fs::exists(staging[0])) << (fs::exists(log_file) ? velmora::testing::read_file(log_file) : "");
  EXPECT_FALSE(fs::exists(root_ / "var/root/.parlaneupdate_failed"));
  EXPECT_EQ(bundle_version(), "1.6.0\n");
  const auto daemon = last_start("service", 2);
  const auto agent = last_start("agent", 2);
  EXPECT_EQ(daemon.second, "1.6.0");
  EXPECT_EQ(agent.second, "1.6.0");
  EXPECT_EQ(job_pid(kDaemonLabel), daemon.first);
  EXPECT_EQ(job_pid(kAgentLabel), agent.first);
}

}  // namespace
}  // namespace service::platform
