// The stand-in launchctl's bootstrap and bootout as the updater's swap script calls them: property lists written
// by Python's plistlib (XML and binary), jobs that really run, and a recorded pid that is not the job's.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora/base/read_whole.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

namespace testing = velmora::testing;
namespace fs = std::filesystem;

// The user the unprivileged jobs run as; domain names are built from it, such as gui/65534.
constexpr uid_t kUser = 65534;

// Whether the process is gone or a zombie (ended, not yet reaped by whoever inherited it).
bool ended(long pid) {
  // A plain read: a process that ends meanwhile fails it with ESRCH, which a stream iterator throws.
  const auto read = velmora::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  // No stat file to read means the pid is gone, which counts as ended.
  if (!read) return true;
  const std::string& stat = *read;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // last ')' is the one that closes it. For "41 (a) b) Z 1" the letter two places after it is Z, a
  // zombie; X is a dead process.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0 || stat.compare(close + 2, 1, "X") == 0;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero. The steady clock keeps a change of the system time from shortening or stretching the
// wait.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns what follows "name:", leading tab included: "Uid:\t0\t0\t0\t0" gives "\t0\t0\t0\t0". The
// result is empty when the process is gone or has no such field.
std::string status_field(long pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// Each call of launchctl is a new process, and what one call leaves for the next is in
// state/launchd.json. The tests use that file from both sides: they read it to see what was
// recorded, and write it to bring about records the tool would not make itself.
struct LaunchctlTest : ::testing::Test {
  LaunchctlTest() {
    const char* tools = std::getenv("VELMORA_TOOL_DIR");
    if (tools == nullptr) throw testing::TestSetupError("VELMORA_TOOL_DIR names no tool folder");
    launchctl = fs::path(tools) / "launchctl";
    fs::create_directories(dir / "state");
    // The jobs of a user's domain say they run in a folder that user can write.
    ::chmod(dir.path().c_str(), 0755);
    // Jobs of different users announce themselves here. The sticky bit lets each of them create
    // files without removing another's.
    fs::create_directories(dir / "ready");
    ::chmod((dir / "ready").c_str(), 01777);
    // The gui domain has to be listed before a job can go into it: gui/777, which is not, gets
    // status 113 in the refusal test. The tests use system and user/65534 without an entry.
    nlohmann::json state;
    state["domains"]["gui/" + std::to_string(kUser)] = nlohmann::json::object();
    testing::write_file(dir / "state" / "launchd.json", state.dump());
  }
  // The body runs before dir is destroyed, so the state file can still be read. The handler
  // matters because an exception that left a destructor would end the whole test program.
  ~LaunchctlTest() override {
    // Whatever a failed case left running is ended by the pid this test's own tool recorded.
    try {
      const nlohmann::json left = state();
      const nlohmann::json& domains = left.at("domains");
      for (auto domain = domains.begin(); domain != domains.end(); ++domain) {
        if (!domain->contains("services")) continue;
        const nlohmann::json& services = domain->at("services");
        for (auto record = services.begin(); record != services.end(); ++record) {
          // A record with a bare pid, as some tests write by hand, is passed over. One of them has
          // pid 0, and kill with 0 would hit the test's own process group.
          if (record->contains("start_time")) ::kill(static_cast<pid_t>(record->at("pid").get<long>()), SIGKILL);
        }
      }
    } catch (const std::exception&) {
      // nothing readable was left
    }
  }

  // Parsed afresh on each call and returned by value: an edit takes effect for the tool once the
  // test writes it back. Throws when the file is absent or is not JSON.
  nlohmann::json state() { return nlohmann::json::parse(testing::read_file(dir / "state" / "launchd.json")); }

  testing::ProcessResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), launchctl.string());
    testing::ProcessOptions options;
    options.env = {{"VELMORA_STATE_DIR", (dir / "state").string()}};
    return testing::run_process(arguments, options);
  }

  // A property list written by plistlib; `fields` is a Python dict literal, `format` FMT_XML or FMT_BINARY.
  std::string plist(const std::string& name, const std::string& fields, const std::string& format = "FMT_XML") {
    const std::string path = (dir / name).string();
    // fields and format become part of the Python source, so they must be valid Python; the path
    // goes in as an argument and needs no quoting.
    auto written = testing::run_python("import plistlib, sys\nplistlib.dump(" + fields +
                                           ", open(sys.argv[1], 'wb'), fmt=plistlib." + format + ")\n",
                                       {path});
    EXPECT_EQ(written.exit_code, 0) << written.err;
    return path;
  }

  // A job that says it runs by writing its pid into `ready`, then sleeps; `ignore_term` makes it outlive SIGTERM.
  std::string sleeper(const std::string& label, const std::string& ready, bool ignore_term = false,
                      const std::string& extra = "", const std::string& format = "FMT_XML") {
    // The handler is set before the ready file appears, so a job that is seen to be ready already
    // ignores SIGTERM. Writing to .tmp and renaming makes the file appear with the whole pid in
    // it; a direct write could be read while still empty.
    const std::string code = std::string("import os, signal, sys, time\n") +
                             (ignore_term ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") +
                             "open(sys.argv[1] + '.tmp', 'w').write(str(os.getpid()))\n"
                             "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                             "time.sleep(120)\n";
    // Dumping the code as a JSON string escapes its line breaks and quotes in a way that Python
    // reads as a string literal too. extra is put inside the dict after the last entry, so it has
    // to begin with a comma, as in ", 'ExitTimeOut': 1".
    return plist(label + ".plist", "{'Label': '" + label + "', 'ProgramArguments': ['/usr/bin/python3', '-c', " +
                                       nlohmann::json(code).dump() + ", '" + ready + "']" + extra + "}",
                 format);
  }

  // Gives -1 unless print succeeds, shows a pid and calls the job running, so a test can tell "no
  // live job" from a pid with one comparison.
  long printed_pid(const std::string& target) {
    auto printed = run({"print", target});
    const auto at = printed.out.find("\tpid = ");
    if (printed.exit_code != 0 || at == std::string::npos || printed.out.find("\tstate = running\n") == std::string::npos) {
      return -1;
    }
    // The 7 skips the tab and "pid = "; stol then stops at the end of the line, so "\tpid = 412\n"
    // gives 412.
    return std::stol(printed.out.substr(at + 7));
  }

  testing::TempDir dir;
  fs::path launchctl;
};

TEST_F(LaunchctlTest, BootstrapStartsTheJobDetachedAsTheDomainsUserAndBootoutEndsIt) {
  ASSERT_EQ(::geteuid(), 0u) << "a job of a user's domain runs as that user only when the tool runs as root";
  struct Case {
    std::string domain;
    std::string format;
    std::string uid;  // the job's effective uid
  };
  // Both ways of naming a user's domain must lead to that user's uid, and system must keep root's.
  // The binary format rides along on one of them.
  const Case cases[] = {
      {"gui/" + std::to_string(kUser), "FMT_XML", std::to_string(kUser)},
      {"user/" + std::to_string(kUser), "FMT_BINARY", std::to_string(kUser)},
      {"system", "FMT_XML", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    // The names differ for each case, such as FMT_XML65534 and FMT_XML0, so a file from an earlier
    // case cannot pass for this job's.
    const std::string ready = (dir / "ready" / (c.format + c.uid)).string();
    const std::string plist_path = sleeper("local.test.job", ready, false, "", c.format);
    auto started = run({"bootstrap", c.domain, plist_path});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::string target = c.domain + "/local.test.job";
    // Read straight after bootstrap, without waiting: the pid has to be on record by the time the
    // tool returns.
    const long pid = printed_pid(target);
    ASSERT_GT(pid, 0) << run({"print", target}).out;
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(20))) << "the job did not run";
    // The job wrote its own pid, so equality shows that print names the job itself and not a
    // helper process that started it.
    EXPECT_EQ(testing::read_file(ready), std::to_string(pid)) << "print names another process than the job";
    // A session id equal to the pid marks a session leader, so the job does not belong to the
    // session of the tool that started it.
    EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "the job leads a session of its own";
    // The Uid line holds the real, effective, saved and file system uid in that order; the first
    // two are compared.
    std::istringstream uids(status_field(pid, "Uid"));
    std::string real_uid, effective_uid;
    uids >> real_uid >> effective_uid;
    EXPECT_EQ(real_uid, c.uid);
    EXPECT_EQ(effective_uid, c.uid);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
    // A second bootstrap of the same label fails and leaves the running job alone.
    EXPECT_EQ(run({"bootstrap", c.domain, plist_path}).exit_code, 5);
    EXPECT_EQ(printed_pid(target), pid);
    auto stopped = run({"bootout", target});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(wait_until([&] { return ended(pid); }, std::chrono::seconds(5))) << "bootout left the job running";
    // 113 is the answer for a service that is not there, from print and from a second bootout
    // alike.
    EXPECT_EQ(run({"print", target}).exit_code, 113);
    EXPECT_EQ(run({"bootout", target}).exit_code, 113);
    fs::remove(ready);
  }
}

// The job ignores SIGTERM and its list allows one second, so bootout can end it only by waiting
// that second out and then using SIGKILL.
TEST_F(LaunchctlTest, BootoutKillsAJobThatOutlivesItsExitTimeout) {
  const std::string ready = (dir / "ready" / "stubborn").string();
  ASSERT_EQ(run({"bootstrap", "system", sleeper("local.test.stubborn", ready, true, ", 'ExitTimeOut': 1")}).exit_code,
            0);
  const long pid = printed_pid("system/local.test.stubborn");
  ASSERT_GT(pid, 0);
  // Only once it ignores SIGTERM does the case show anything.
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(20))) << "the job did not run";
  // Taken before bootout starts, so the time of launching the tool counts as well. The check below
  // is therefore a lower bound: a SIGTERM that worked, or a SIGKILL sent at once, would normally
  // fall short of one second.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"bootout", "system/local.test.stubborn"}).exit_code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "SIGKILL came before the timeout";
  EXPECT_TRUE(wait_until([&] { return ended(pid); }, std::chrono::seconds(5)));
}

TEST_F(LaunchctlTest, AJobThatEndedPrintsAsNotRunningUntilBootedOut) {
  ASSERT_EQ(run({"bootstrap", "system", plist("short.plist", "{'Label': 'local.short', 'ProgramArguments': ['/bin/true']}")})
                .exit_code,
            0);
  // /bin/true leaves no ready file, so its end is awaited through print itself.
  ASSERT_TRUE(wait_until(
      [&] { return run({"print", "system/local.short"}).out.find("\tstate = not running\n") != std::string::npos; },
      std::chrono::seconds(20)))
      << run({"print", "system/local.short"}).out;
  EXPECT_EQ(run({"print", "system/local.short"}).out.find("pid = "), std::string::npos);
  // A job that has already ended still has a record, so bootout succeeds and removes it; the 113
  // that follows shows it is gone.
  EXPECT_EQ(run({"bootout", "system/local.short"}).exit_code, 0);
  EXPECT_EQ(run({"print", "system/local.short"}).exit_code, 113);
}

// A pid in the record that this tool did not start (as the service's tests write them), or one whose process has
// since been replaced, is never signalled: the record is forgotten, the process keeps running.
TEST_F(LaunchctlTest, BootoutNeverSignalsAPidThatIsNotItsJob) {
  testing::BackgroundProcess bystander({"/usr/bin/python3", "-c", "import time; time.sleep(120)"});
  // this-> is needed because the local name hides the method from the moment it is declared, even
  // within its own initializer.
  nlohmann::json state = this->state();
  // This record has a pid and nothing else; print still reports it as running, which printed_pid
  // confirms below.
  state["domains"]["gui/" + std::to_string(kUser)]["services"]["local.listed"]["pid"] = bystander.pid();
  // The pid is alive but the start time 1 is not the bystander's, so print treats the job as one
  // whose process was replaced: not running.
  state["domains"]["system"]["services"]["local.reused"] = {
      {"pid", bystander.pid()}, {"start_time", 1}, {"launched", true}};
  testing::write_file(dir / "state" / "launchd.json", state.dump());
  EXPECT_EQ(printed_pid("gui/" + std::to_string(kUser) + "/local.listed"), bystander.pid());
  EXPECT_NE(run({"print", "system/local.reused"}).out.find("\tstate = not running\n"), std::string::npos);
  for (const std::string& target : {"gui/" + std::to_string(kUser) + "/local.listed", std::string("system/local.reused")}) {
    EXPECT_EQ(run({"bootout", target}).exit_code, 0) << target;
    EXPECT_EQ(run({"print", target}).exit_code, 113) << target;
  }
  // A signal takes effect with some delay; the pause gives a wrongly sent one time to end the
  // bystander before it is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(bystander.running()) << "bootout signalled a process it did not start";
}

// The older verbs as the swap script falls back on them (run as root: the system domain), and asuser.
TEST_F(LaunchctlTest, LoadUnloadAndAsuser) {
  ASSERT_EQ(::geteuid(), 0u) << "load goes to the system domain and asuser changes user only as root";
  const std::string ready = (dir / "ready" / "loaded").string();
  const std::string plist_path = sleeper("local.test.loaded", ready);
  // load takes no domain, so the target queried next is what shows that root's job went into
  // system.
  ASSERT_EQ(run({"load", "-w", plist_path}).exit_code, 0);
  const long pid = printed_pid("system/local.test.loaded");
  ASSERT_GT(pid, 0);
  // A repeated load gives 1, where a repeated bootstrap gives 5.
  EXPECT_EQ(run({"load", plist_path}).exit_code, 1) << "loaded twice";
  EXPECT_EQ(run({"load", "-w", "-S", "LoginWindow", plist_path}).exit_code, 1) << "no login window session listed";
  EXPECT_EQ(run({"unload", "-w", plist_path}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return ended(pid); }, std::chrono::seconds(5))) << "unload left the job running";
  EXPECT_EQ(run({"unload", plist_path}).exit_code, 1) << "unloaded twice";
  EXPECT_EQ(run({"unload", (dir / "absent.plist").string()}).exit_code, 1);

  // The program's own status 3 comes through as the tool's. The empty group list shows that root's
  // supplementary groups are dropped along with both uids.
  auto as_user = run({"asuser", std::to_string(kUser), "python3", "-c",
                      "import os, sys; print(os.getuid(), os.geteuid(), os.getgroups()); sys.exit(3)"});
  EXPECT_EQ(as_user.exit_code, 3) << as_user.err;
  const std::string user = std::to_string(kUser);
  EXPECT_EQ(as_user.out, user + " " + user + " []\n");
  struct Refused {
    std::vector<std::string> arguments;
    int status;
  };
  // 64 marks arguments that cannot be used, 1 a program that cannot be started. 4294967296 is one
  // more than the largest 32-bit uid; cut down to 32 bits it would become 0, which is root.
  const Refused refused[] = {{{"asuser", "nobody", "true"}, 64},
                             {{"asuser", "-1", "true"}, 64},
                             {{"asuser", "4294967296", "true"}, 64},
                             {{"asuser", user}, 64},
                             {{"asuser", user, "/nonexistent/program"}, 1}};
  for (const Refused& r : refused) EXPECT_EQ(run(r.arguments).exit_code, r.status) << r.arguments[1];
}

// Root's domain names the login window's audit session; -S LoginWindow loads into and unloads from its domain.
TEST_F(LaunchctlTest, LoginWindowSessionOfRootsDomain) {
  ASSERT_EQ(::geteuid(), 0u) << "only root loads into the LoginWindow session";
  nlohmann::json listed = state();
  // The number ties the two entries together: user/0 names session 100008, and login/100008 is the
  // domain that -S LoginWindow then loads into. Without them the same load fails, as the test
  // before shows.
  listed["domains"]["user/0"]["asid"] = 100008;
  listed["domains"]["login/100008"] = nlohmann::json::object();
  testing::write_file(dir / "state" / "launchd.json", listed.dump());
  auto root_domain = run({"print", "user/0"});
  EXPECT_EQ(root_domain.exit_code, 0);
  EXPECT_EQ(root_domain.out, "user/0 = {\n\ttype = user\n\tasid = 100008\n}\n");
  // A user's domain that is not listed still prints, just without an asid line.
  EXPECT_EQ(run({"print", "user/501"}).out, "user/501 = {\n\ttype = user\n}\n");

  const std::string plist_path = sleeper("local.test.login", (dir / "ready" / "login").string());
  ASSERT_EQ(run({"load", "-w", "-S", "LoginWindow", plist_path}).exit_code, 0);
  const long pid = printed_pid("login/100008/local.test.login");
  ASSERT_GT(pid, 0);
  // Real, effective, saved and file system uid are all 0: a job of the login window's domain runs
  // as root.
  EXPECT_EQ(status_field(pid, "Uid"), "\t0\t0\t0\t0");
  EXPECT_EQ(run({"print", "system/local.test.login"}).exit_code, 113) << "loaded into the system domain too";
  EXPECT_EQ(run({"load", "-S", "LoginWindow", plist_path}).exit_code, 1) << "loaded twice";
  for (const char* session : {"Aqua", "Background"}) {
    EXPECT_EQ(run({"load", "-w", "-S", session, plist_path}).exit_code, 1) << session;
  }
  EXPECT_EQ(run({"unload", "-w", "-S", "LoginWindow", plist_path}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return ended(pid); }, std::chrono::seconds(5))) << "unload left the job running";
  EXPECT_EQ(run({"print", "login/100008/local.test.login"}).exit_code, 113);
  EXPECT_EQ(run({"unload", "-w", "-S", "LoginWindow", plist_path}).exit_code, 1) << "unloaded twice";
}

// kickstart leaves a running job alone, ends and starts it again with -k, and starts one whose process ended.
TEST_F(LaunchctlTest, KickstartStartsTheJobAgain) {
  // The test follows three pids: the first survives a plain kickstart, the second replaces it
  // after -k, and the third comes up once the second was killed from outside.
  const std::string plist_path = sleeper("local.test.kicked", (dir / "ready" / "kicked").string());
  ASSERT_EQ(run({"bootstrap", "system", plist_path}).exit_code, 0);
  const long first = printed_pid("system/local.test.kicked");
  ASSERT_GT(first, 0);
  EXPECT_EQ(run({"kickstart", "system/local.test.kicked"}).exit_code, 0);
  EXPECT_EQ(printed_pid("system/local.test.kicked"), first) << "a running job was started again without -k";
  EXPECT_EQ(run({"kickstart", "-k", "system/local.test.kicked"}).exit_code, 0);
  const long second = printed_pid("system/local.test.kicked");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Asked without waiting, unlike after bootout: the old process has to be gone by the time
  // kickstart -k returns.
  EXPECT_TRUE(ended(first)) << "-k left the old process running";
  ::kill(static_cast<pid_t>(second), SIGKILL);
  // The signal went past the tool, so the record still names this pid while print must already
  // deny a running job; the next kickstart starts the program again from that record.
  ASSERT_TRUE(wait_until([&] { return ended(second); }, std::chrono::seconds(5)));
  EXPECT_EQ(printed_pid("system/local.test.kicked"), -1);
  EXPECT_EQ(run({"kickstart", "system/local.test.kicked"}).exit_code, 0);
  const long third = printed_pid("system/local.test.kicked");
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second);
  EXPECT_EQ(run({"bootout", "system/local.test.kicked"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return ended(third); }, std::chrono::seconds(5)));

  // A record written by others carries no program to start; unknown services and bad targets are refused.
  nlohmann::json listed = state();
  // With pid 0 and no program the label is known but there is nothing to start, which gives 5; an
  // unknown label, or a target without one, gives 113.
  listed["domains"]["system"]["services"]["local.test.other"] = {{"pid", 0}};
  testing::write_file(dir / "state" / "launchd.json", listed.dump());
  EXPECT_EQ(run({"kickstart", "system/local.test.other"}).exit_code, 5);
  EXPECT_EQ(run({"kickstart", "system/local.test.absent"}).exit_code, 113);
  EXPECT_EQ(run({"kickstart", "system"}).exit_code, 113);
  EXPECT_EQ(run({"kickstart", "-p", "system/local.test.other"}).exit_code, 64);
}

// Each refused list has to give its status and a message on stderr, and the state must come out as
// it was.
TEST_F(LaunchctlTest, BootstrapRefusesWhatItCannotRunAndRecordsNothing) {
  // The length is given because the text holds a NUL byte, at which a plain C string would stop
  // after 9 bytes: 8 for "bplist00", then one each for \xff and \x00, and 7 for "garbage" make 17.
  testing::write_file(dir / "garbage.plist", std::string("bplist00\xff\x00garbage", 17));
  struct Case {
    std::string domain;
    std::string plist_path;
    int status;
  };
  // 5 stands for a list or domain that cannot be used, 113 for a well-formed domain that is not
  // listed. The slash in 'a/b' is refused because a target uses it to part domain and label. The
  // lists are written while this table is built.
  const Case cases[] = {
      {"system", plist("no-label.plist", "{'ProgramArguments': ['/bin/true']}"), 5},
      {"system", plist("no-arguments.plist", "{'Label': 'local.a'}"), 5},
      {"system", plist("empty-arguments.plist", "{'Label': 'local.b', 'ProgramArguments': []}"), 5},
      {"system", plist("number-argument.plist", "{'Label': 'local.c', 'ProgramArguments': ['/bin/true', 3]}"), 5},
      {"system", plist("slash-label.plist", "{'Label': 'a/b', 'ProgramArguments': ['/bin/true']}"), 5},
      {"system", plist("array.plist", "['/bin/true']"), 5},
      {"system", (dir / "garbage.plist").string(), 5},
      {"system", (dir / "absent.plist").string(), 5},
      {"system", dir.path().string(), 5},  // a directory in the list's place
      {"system", plist("no-program.plist", "{'Label': 'local.d', 'ProgramArguments': ['/nonexistent/program']}"), 5},
      {"gui/777", plist("unlisted.plist", "{'Label': 'local.e', 'ProgramArguments': ['/bin/sleep', '60']}"), 113},
      {"nowhere", plist("bad-domain.plist", "{'Label': 'local.f', 'ProgramArguments': ['/bin/sleep', '60']}"), 5},
      {"system/local.g", plist("service-target.plist", "{'Label': 'local.g', 'ProgramArguments': ['/bin/sleep', '60']}"), 5},
  };
  const std::string before = testing::read_file(dir / "state" / "launchd.json");
  for (const Case& c : cases) {
    auto result = run({"bootstrap", c.domain, c.plist_path});
    EXPECT_EQ(result.exit_code, c.status) << c.plist_path << " " << c.domain;
    EXPECT_FALSE(result.err.empty()) << c.plist_path;
  }
  // All labels are looked up in system, including those meant for gui/777 or nowhere, so a job
  // that slipped into the default place would show up.
  for (const char* label : {"local.a", "local.b", "local.c", "local.d", "local.e", "local.f", "local.g"}) {
    EXPECT_EQ(run({"print", std::string("system/") + label}).exit_code, 113) << label;
  }
  // Compared as parsed JSON, so a rewrite with other spacing or key order would pass while any
  // added record would not.
  EXPECT_EQ(state(), nlohmann::json::parse(before));
  // A domain without a label names no service, hence 113; bootstrap without a property list is a
  // usage error, hence 64.
  EXPECT_EQ(run({"bootout", "system"}).exit_code, 113);
  EXPECT_EQ(run({"bootstrap", "system"}).exit_code, 64);
}

}  // namespace
