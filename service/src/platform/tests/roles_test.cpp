// The choice of role, its argument checks, the drop owner's input rule, and the parsers of the tools' output.
#include "service/platform/roles.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/common/server_addresses.hpp"
#include "service/platform/install_check.hpp"
#include "service/updater/session_users.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::platform {
namespace {

TEST(Roles, FirstArgumentChoosesAndFurtherArgumentsMustFit) {
  struct Case {
    std::vector<std::string> arguments;
    Role role;
    bool fit;
    std::uint32_t display = 0;
  };
  const Case cases[] = {
      {{}, Role::Daemon, true},
      {{"--check-hwcodec-config"}, Role::Daemon, true},
      {{"--server"}, Role::Daemon, true},
      {{"word"}, Role::Daemon, true},
      {{"--write-plists=x"}, Role::UnknownOption, true},
      {{"--help"}, Role::Help, true},
      {{"-h", "--velmora-install-users"}, Role::Help, true},
      {{"--Help"}, Role::UnknownOption, true},
      {{"-"}, Role::UnknownOption, true},
      {{"--"}, Role::UnknownOption, true},
      {{"--verbose", "--server"}, Role::UnknownOption, true},
      {{"--velmora-display-modes"}, Role::DisplayModes, false},
      {{"--velmora-display-modes", "0"}, Role::DisplayModes, false},
      {{"--velmora-display-modes", "-1"}, Role::DisplayModes, false},
      {{"--velmora-display-modes", "4294967296"}, Role::DisplayModes, false},
      {{"--velmora-display-modes", "5", "6"}, Role::DisplayModes, false},
      {{"--velmora-display-modes", "+5"}, Role::DisplayModes, true, 5},
      {{"--velmora-display-modes", "4294967295"}, Role::DisplayModes, true, 4294967295u},
      {{"--velmora-drop-owner"}, Role::DropOwner, true},
      {{"--velmora-drop-owner", "x"}, Role::DropOwner, false},
      {{"--velmora-display-owner", "x"}, Role::DisplayOwner, false},
      {{"--velmora-install-users", "extra"}, Role::InstallUsers, true},
      {{"--velmora-install-check"}, Role::InstallCheck, true},
      {{"--velmora-install-health"}, Role::InstallHealth, true},
      {{"--write-plists", "x"}, Role::WritePlists, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const RoleChoice choice = select_role(c.arguments);
    EXPECT_EQ(choice.role, c.role);
    EXPECT_EQ(choice.arguments_fit, c.fit);
    if (c.fit && c.role == Role::DisplayModes) {
      EXPECT_EQ(choice.display_id, c.display);
    }
  }
  for (const char* refused : {"", "+", "-", "-5", "5x", " 5", "0", "00"}) EXPECT_FALSE(parse_display_id(refused)) << refused;
}

TEST(Roles, DropOwnerInputIsTakenUpToOneMebibyteWithoutNul) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer outlives a reader that stops early
  struct Case {
    std::string input;
    bool taken;
  };
  const Case cases[] = {{"", true},
                        {std::string(kDropInputLimit, 'a'), true},
                        {std::string(kDropInputLimit + 1, 'a'), false},
                        {std::string(3 * kDropInputLimit, 'a'), false},
                        {std::string("a\0b", 3), false}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;  // the reader stopped reading
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    auto input = read_drop_input(fds[0]);
    ::close(fds[0]);
    writer.join();
    EXPECT_EQ(input.has_value(), c.taken) << c.input.size();
    if (c.taken) {
      EXPECT_EQ(*input, c.input);
    }
  }
}

TEST(Roles, HelperFlagsWithWrongArgumentsExitWithTwoAndReadNothing) {
  ::signal(SIGPIPE, SIG_IGN);  // the helpers exit without reading what is offered on their standard input
  const std::string service = (velmora::testing::bin_dir() / "service").string();
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const Case cases[] = {
      {{service, "--velmora-display-modes"}, 2},
      {{service, "--velmora-display-modes", "0"}, 2},
      {{service, "--velmora-display-owner", "x"}, 2},
      {{service, "--velmora-drop-owner"}, 2},  // run by root
  };
  for (const Case& c : cases) {
    velmora::testing::ProcessOptions options;
    options.stdin_text = "not read";
    auto result = velmora::testing::run_process(c.argv, options);
    EXPECT_EQ(result.exit_code, c.status) << c.argv.back();
    EXPECT_EQ(result.out + result.err, "");
  }
}

// "--help" and an option the program does not know print the usage, which names every mode, and end with status 2
// instead of starting a daemon beside the running one. Each runs under a platform root of its own, where a daemon
// that started anyway would make its socket directory.
TEST(Roles, HelpAndUnknownOptionsPrintTheUsageAndStartNoDaemon) {
  const std::string service = (velmora::testing::bin_dir() / "service").string();
  struct Case {
    std::vector<std::string> arguments;
    bool on_standard_output;  // else on standard error, after a line naming the option
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--verbose"}, false},
      {{"--write-plists=x"}, false},
      {{"-x", "--velmora-install-users"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const velmora::testing::TempDir root("service-usage");
    std::filesystem::create_directories(root.path() / "tmp");
    velmora::testing::ProcessOptions options;
    options.env = {{"VELMORA_PLATFORM_ROOT", root.path().string()}, {"HOME", root.path().string()}};
    options.timeout = std::chrono::seconds(10);
    std::vector<std::string> argv = {service};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto result = velmora::testing::run_process(argv, options);
    EXPECT_FALSE(result.timed_out) << "a daemon started";
    EXPECT_EQ(result.exit_code, 2);
    const std::string usage(usage_text());
    if (c.on_standard_output) {
      EXPECT_EQ(result.out, usage);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "service: unknown option '" + c.arguments[0] + "'\n\n" + usage);
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / "tmp")) << "a daemon made its socket directory";
    EXPECT_FALSE(std::filesystem::exists(root.path() / "Library")) << "a daemon started its log";
  }
  // Every mode the command line selects is in the usage, with the display id the display-modes helper takes.
  for (const char* mode : {"--velmora-display-modes DISPLAY-ID", "--velmora-drop-owner", "--velmora-display-owner",
                           "--velmora-install-health", "--velmora-install-check", "--velmora-install-users",
                           "--write-plists", "--check-hwcodec-config", "--help"}) {
    EXPECT_NE(usage_text().find(mode), std::string_view::npos) << mode;
  }
}

// The drop owner as the native core starts it, by a user that is not root, with its standard input as Python
// hands it over. Refused input ends with status 2 and no output, before the drop runs; accepted input reaches
// the drop, which answers the non-request with its one error line (this machine lets nobody post events).
TEST(Roles, DropOwnerRunsOnlyForInputItMayTake) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs the drop owner as another user (setpriv; root, make test in CI)";
  const velmora::testing::TempDir state("drop-owner-state");
  ::chmod(state.path().c_str(), 0777);
  const std::string launcher = R"(
import json, os, pty, subprocess, sys
service, state, how, size, extra = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
argv = ['setpriv', '--reuid=4321', '--regid=4321', '--clear-groups', service, '--velmora-drop-owner'] + extra
env = {'VELMORA_STATE_DIR': state, 'PATH': '/usr/bin:/bin'}
if how == 'terminal':
    leader, follower = pty.openpty()
    run = subprocess.run(argv, stdin=follower, capture_output=True, env=env)
elif how == 'closed':
    run = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                         preexec_fn=lambda: os.close(0))
else:
    data = b'a' * size if how == 'bytes' else b'a' * (size // 2) + b'\0' + b'a' * (size // 2)
    run = subprocess.run(argv, input=data, capture_output=True, env=env)
print(json.dumps({'status': run.returncode, 'out': run.stdout.decode(), 'err': run.stderr.decode()}))
)";
  const std::string ran = R"({"detail":"屏幕辅助组件无法投递鼠标事件，请检查辅助功能权限。","phase":"error"})"
                          "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // how, size, further arguments
    std::string out;                // empty: refused before the drop ran
  };
  const Case cases[] = {
      {"input of exactly 1,048,576 bytes", {"bytes", "1048576"}, ran},
      {"empty input", {"bytes", "0"}, ran},
      {"standard input closed at start (then /dev/null)", {"closed", "0"}, ran},
      {"one byte more than 1,048,576", {"bytes", "1048577"}, ""},
      {"three times as much", {"bytes", "3145728"}, ""},
      {"a NUL byte inside", {"nul", "64"}, ""},
      {"standard input on a terminal", {"terminal", "0"}, ""},
      {"a further argument", {"bytes", "0", "extra"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {(velmora::testing::bin_dir() / "service").string(), state.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = velmora::testing::run_python(launcher, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto seen = nlohmann::json::parse(run.out);
    EXPECT_EQ(seen["status"], 2);
    EXPECT_EQ(seen["out"], c.out);
    EXPECT_EQ(seen["err"], "");
  }
}

TEST(ToolOutput, ProcessListingLinesOfTheInstalledApp) {
  const std::string app = "/Applications/Velmora.app/Contents/MacOS/Velmora";
  const std::string listing = "  501   100 S " + app + "\n" +           // counted
                              "  502   101 Z " + app + "\r\n" +         // a zombie
                              "  503   102 S /Users/x/Downloads/Velmora.app/Contents/MacOS/Velmora\n" +
                              "  +504  103 R " + app + "\n" +           // a leading "+"
                              "  x     104 S " + app + "\n" +           // no uid
                              "  505   105 S " + app + " extra\n" +     // five fields
                              "  501   106 S " + app + "\n" + "0 1 S " + app;
  EXPECT_EQ(parse_app_process_uids(listing, app), (UserList{0, 501, 504}));
  struct Case {
    std::string output;
    bool pid;
  };
  const Case cases[] = {{"gui/501/x = {\n\tpid = 123\n}\n", true},
                        {"   pid = 123   \n", true},
                        {"pid = 0\n", false},
                        {"pid = +7\n", true},
                        {"pid = -7\n", false},
                        {"pid=7\n", false},
                        {"ppid = 7\n", false},
                        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(launchctl_output_has_pid(c.output), c.pid) << c.output;
}

// The session users' sources: every line of who gives its first word, id -u's number is read trimmed, and the
// console's owner is the third field of the first line of ls that has three.
TEST(ToolOutput, WhoIdAndLsLines) {
  EXPECT_EQ(updater::who_user_names("alice    console  Dec 21 09:12\r\n\n   \nbob ttys001\n\tcarol"),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_TRUE(updater::who_user_names("").empty());
  struct IdCase {
    std::string output;
    std::optional<std::uint32_t> uid;
  };
  const IdCase ids[] = {{"501\n", 501},
                        {"  +0 \n", 0},
                        {"4294967296\n", std::nullopt},
                        {"id: x: no such user\n", std::nullopt},
                        {"", std::nullopt}};
  for (const IdCase& c : ids) EXPECT_EQ(updater::id_output_uid(c.output), c.uid) << c.output;
  EXPECT_EQ(common::console_owner_field("\ntotal 0\ncrw--w----  1 501  0  0, 0 Dec 21 09:12 /dev/console\n"), "501");
  EXPECT_EQ(common::console_owner_field("a b\n"), "");
}

// The stand-in ps against Python's reading of /proc: this test's own line carries its uid, pid, state and the full
// path of its executable.
TEST(ToolOutput, StandInProcessListerAgreesWithProc) {
  auto ps = velmora::testing::run_process({std::string(VELMORA_TEST_TOOL_DIR) + "/ps", "-axo", "uid=,pid=,state=,comm="});
  ASSERT_EQ(ps.exit_code, 0) << ps.err;
  auto python = velmora::testing::run_python(
      "import os, sys\n"
      "pid = int(sys.argv[1])\n"
      "uid = [l for l in open('/proc/%d/status' % pid) if l.startswith('Uid:')][0].split()[2]\n"
      "print(uid, pid, os.readlink('/proc/%d/exe' % pid))\n",
      {std::to_string(::getpid())});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream expected(python.out);
  std::string uid, pid, exe;
  expected >> uid >> pid >> exe;
  bool found = false;
  std::istringstream lines(ps.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string f_uid, f_pid, f_state, f_comm;
    fields >> f_uid >> f_pid >> f_state >> f_comm;
    if (f_pid != pid) continue;
    found = true;
    EXPECT_EQ(f_uid, uid);
    EXPECT_EQ(f_comm, exe);
    EXPECT_EQ(f_state.size(), 1u);
  }
  EXPECT_TRUE(found) << ps.out;
  EXPECT_EQ(velmora::testing::run_process({std::string(VELMORA_TEST_TOOL_DIR) + "/ps", "aux"}).exit_code, 1);
}

// The swap script's two questions about one process (`ps -o uid= -p PID`, `ps -o args= -p PID`) against Debian's
// procps: a process with blanks and a non-ASCII letter in its arguments, and one whose effective uid differs from
// its real one (the script compares the effective one). Control characters are this stand-in's own rule: they show
// as '?', so that an argument cannot add a line to the answer; a process that does not exist, or a pid that is not
// one, gives nothing and status 1.
TEST(ToolOutput, StandInProcessListerAnswersForOneProcessAsProcpsDoes) {
  namespace testing = velmora::testing;
  const std::string ours = std::string(VELMORA_TEST_TOOL_DIR) + "/ps";
  const std::string procps = "/usr/bin/ps";
  ASSERT_EQ(::access(procps.c_str(), X_OK), 0) << "procps's ps is needed as the witness: " << procps;
  ASSERT_EQ(::geteuid(), 0u) << "a process with another effective uid needs root to be made";
  testing::TempDir dir;
  struct Child {
    std::string setup;                    // Python run before the child says it is ready
    std::vector<std::string> arguments;   // after python3 -c code
    bool procps_witness;                  // procps's answer is the expected one
    std::string expected_args_tail;       // else: what our args= answer ends with
  };
  const Child children[] = {
      {"", {"a b", "--server", "\xc3\xa9"}, true, ""},
      {"os.setresuid(0, 65534, 0); ", {"--service"}, true, ""},
      {"", {"x\ny\tz\x7f", "end"}, false, " x?y?z? end"},
  };
  int index = 0;
  for (const Child& c : children) {
    const std::string ready = (dir / ("ready" + std::to_string(index++))).string();
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-c",
        "import os, sys, time; " + c.setup + "print('ready', flush=True); time.sleep(120)"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    testing::write_file(ready, "");
    testing::BackgroundProcess child(argv, {}, ready);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (testing::read_file(ready).empty() && child.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(testing::read_file(ready), "ready\n") << "the child did not start: " << argv[2];
    const std::string pid = std::to_string(child.pid());
    for (const std::string field : {"uid=", "args="}) {
      auto got = testing::run_process({ours, "-o", field, "-p", pid});
      ASSERT_EQ(got.exit_code, 0) << field << " " << got.err;
      EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1) << got.out;
      if (c.procps_witness) {
        auto want = testing::run_process({procps, "-o", field, "-p", pid});
        ASSERT_EQ(want.exit_code, 0) << field << " " << want.err;
        EXPECT_EQ(got.out, want.out) << field;
      } else if (field == "args=") {
        const std::string tail = c.expected_args_tail + "\n";
        ASSERT_GE(got.out.size(), tail.size());
        EXPECT_EQ(got.out.substr(got.out.size() - tail.size()), tail) << got.out;
        EXPECT_EQ(got.out.rfind("/usr/bin/python3 -c import os, sys, time; print('ready'", 0), 0u) << got.out;
      }
    }
  }
  // No such process: pid_max never reaches 2^31 - 1, so that pid cannot exist; procps agrees on the status.
  for (const std::string field : {"uid=", "args="}) {
    auto none = testing::run_process({ours, "-o", field, "-p", "2147483647"});
    EXPECT_EQ(none.exit_code, 1) << field;
    EXPECT_EQ(none.out, "") << field;
    EXPECT_EQ(testing::run_process({procps, "-o", field, "-p", "2147483647"}).exit_code, 1) << field;
    for (const std::string bad : {"", "abc", "0", "-1", "+1", "12x", "2147483648", "99999999999999999999"}) {
      auto refused = testing::run_process({ours, "-o", field, "-p", bad});
      EXPECT_EQ(refused.exit_code, 1) << field << " " << bad;
      EXPECT_EQ(refused.out, "") << field << " " << bad;
    }
  }
  // Only the two fields the script asks for, in the order it writes them.
  const std::string self = std::to_string(::getpid());
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"-o", "comm=", "-p", self}, {"-o", "uid", "-p", self}, {"-p", self, "-o", "uid="}, {"-o", "uid=", self}}) {
    std::vector<std::string> argv = {ours};
    argv.insert(argv.end(), other.begin(), other.end());
    auto refused = testing::run_process(argv);
    EXPECT_EQ(refused.exit_code, 1) << other[1];
    EXPECT_EQ(refused.out, "") << other[1];
  }
}

}  // namespace
}  // namespace service::platform
