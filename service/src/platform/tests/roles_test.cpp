// The choice of role, its argument checks, the drop owner's input rule, and the parsers of the tools' output.
#include "service/platform/roles.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "service/common/server_addresses.hpp"
#include "service/platform/install_check.hpp"
#include "service/updater/session_users.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"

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
      {{"--write-plists=x"}, Role::Daemon, true},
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

}  // namespace
}  // namespace service::platform
