// The launchd property lists, read back by Python's plistlib and by libplist's plistutil.
#include "service/platform/plists.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/config/app_name.hpp"
#include "service_sandbox.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"

namespace service::platform {
namespace {

class PlistsTest : public service::testing::ServiceSandbox {
};

TEST_F(PlistsTest, TemplatesFillTheBundleIdentifierAndTheName) {
  const std::string daemon(*embedded_resource("daemon.plist"));
  const std::string with_id = fill_plist_template(daemon, std::string("org.example.parlane.app"), "Velmora");
  EXPECT_NE(with_id.find("<string>com.quorvel.Velmora_service</string>"), std::string::npos);
  // The family's lower-case name inside the identifier is the application name's too.
  EXPECT_NE(with_id.find("<string>org.example.velmora.app</string>"), std::string::npos);
  EXPECT_NE(with_id.find("/var/log/velmora_service.out"), std::string::npos);
  EXPECT_NE(with_id.find("/Applications/Velmora.app/Contents/MacOS/service"), std::string::npos);
  const std::string without_id = fill_plist_template(daemon, std::nullopt, "Velmora");
  EXPECT_NE(without_id.find("<string>com.quorvel.velmora</string>"), std::string::npos);
  for (const char* name : {"agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt"}) {
    EXPECT_TRUE(embedded_resource(name)) << name;
  }
  EXPECT_FALSE(embedded_resource("missing.plist"));
}

TEST_F(PlistsTest, WrittenListsAreWhatPlistlibAndPlistutilRead) {
  std::filesystem::create_directories(root() / "Library/LaunchDaemons");
  std::filesystem::create_directories(root() / "Library/LaunchAgents");
  ASSERT_TRUE(write_launchd_plists());
  const auto daemon = root() / "Library/LaunchDaemons/com.quorvel.Velmora_service.plist";
  const auto agent = root() / "Library/LaunchAgents/com.quorvel.Velmora_server.plist";
  auto read = velmora::testing::run_python(
      "import sys, json, plistlib\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "a = plistlib.load(open(sys.argv[2], 'rb'))\n"
      "print(json.dumps([list(d.items()), list(a.items())]))\n",
      {daemon.string(), agent.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const std::string expected =
      R"([[["Label", "com.quorvel.Velmora_service"], ["AssociatedBundleIdentifiers", "local.velmora.desktop"], )"
      R"(["KeepAlive", true], ["ThrottleInterval", 1], ["ProgramArguments", ["/bin/sh", "-c", )"
      R"("/Applications/Velmora.app/Contents/MacOS/service"]], ["RunAtLoad", true], ["WorkingDirectory", )"
      R"("/Applications/Velmora.app/Contents/MacOS/"], ["StandardErrorPath", "/var/log/velmora_service.err"], )"
      R"(["StandardOutPath", "/var/log/velmora_service.out"]], [["Label", "com.quorvel.Velmora_server"], )"
      R"(["AssociatedBundleIdentifiers", "local.velmora.desktop"], ["LimitLoadToSessionType", ["LoginWindow", )"
      R"("Aqua"]], ["KeepAlive", {"SuccessfulExit": false, "AfterInitialDemand": false}], ["ThrottleInterval", 1], )"
      R"(["RunAtLoad", true], ["ProgramArguments", ["/Applications/Velmora.app/Contents/MacOS/Velmora", )"
      R"("--server"]], ["WorkingDirectory", "/Applications/Velmora.app/Contents/MacOS/"], ["ProcessType", )"
      R"("Interactive"]]])";
  EXPECT_EQ(read.out, expected + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(daemon.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // libplist reads both and writes the same lists back as binary ones, which plistlib takes as equal.
  for (const auto& path : {daemon, agent}) {
    const auto binary = dir_.path() / (path.filename().string() + ".bin");
    auto converted = velmora::testing::run_process({"plistutil", "-i", path.string(), "-o", binary.string()});
    ASSERT_EQ(converted.exit_code, 0) << "plistutil (libplist-utils) must be installed: " << converted.err;
    auto same = velmora::testing::run_python(
        "import sys, plistlib\nprint(plistlib.load(open(sys.argv[1], 'rb')) == plistlib.load(open(sys.argv[2], 'rb')))\n",
        {path.string(), binary.string()});
    EXPECT_EQ(same.out, "True\n") << same.err;
  }
}

TEST_F(PlistsTest, AtomicWriterLeavesTheOldFileOrTheNewOne) {
  const auto target = dir_.path() / "list.plist";
  velmora::testing::write_file(target, "old");
  // A temporary file of this process's name left over: the write fails, removes it, and the next one succeeds.
  const auto leftover = dir_.path() / ("list.plist.tmp." + std::to_string(::getpid()));
  velmora::testing::write_file(leftover, "leftover");
  EXPECT_FALSE(write_file_atomically(target, "new"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(velmora::testing::read_file(target), "old");
  EXPECT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(velmora::testing::read_file(target), "new");
  // A directory that does not exist: nothing is created.
  EXPECT_FALSE(write_file_atomically(dir_.path() / "missing/list.plist", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

TEST_F(PlistsTest, WritePlistsModeReportsItsFailure) {
  velmora::testing::ProcessOptions options;
  options.env = {{"VELMORA_PLATFORM_ROOT", root().string()}, {"HOME", home().string()}};
  auto failed = velmora::testing::run_process({(velmora::testing::bin_dir() / "service").string(), "--write-plists"},
                                              options);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("Failed to write plists: ")) << failed.err;
  std::filesystem::create_directories(root() / "Library/LaunchDaemons");
  std::filesystem::create_directories(root() / "Library/LaunchAgents");
  auto written = velmora::testing::run_process({(velmora::testing::bin_dir() / "service").string(), "--write-plists"},
                                               options);
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out + written.err, "");
}

// "--write-plists" where a list cannot be written: a full disk or a read-only one (a small tmpfs in a mount
// namespace of the run's own), or a directory in a list's place. The run fails with status 1 and the system's
// error, the list it could not write is the old one as plistlib reads it, no temporary file is left, and a daemon
// list written before a failed agent list is the new one.
TEST_F(PlistsTest, WritePlistsModeKeepsTheOldListWhereItCannotWrite) {
  ASSERT_EQ(::geteuid(), 0u) << "this test mounts file systems in a mount namespace of its own (root, make test in CI)";
  const std::string script = R"(
import json, os, plistlib, subprocess, sys
root, service, case = sys.argv[1], sys.argv[2], sys.argv[3]
daemons, agents = root + '/Library/LaunchDaemons', root + '/Library/LaunchAgents'
daemon = daemons + '/com.quorvel.Velmora_service.plist'
agent = agents + '/com.quorvel.Velmora_server.plist'
place = daemons if case.startswith('daemon') else agents
if case.endswith('full') or case.endswith('read-only'):
    subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', place], check=True)
for path, label in ((daemon, 'old.daemon'), (agent, 'old.agent')):
    if case == 'directory in the daemon list' and path == daemon:
        os.mkdir(path)
        continue
    with open(path, 'wb') as f:
        plistlib.dump({'Label': label}, f)
if case.endswith('full'):
    filler = os.open(place + '/filler', os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, b'\0' * 4096)
    except OSError:
        os.close(filler)
if case.endswith('read-only'):
    subprocess.run(['mount', '-o', 'remount,ro', place], check=True)
run = subprocess.run([service, '--write-plists'], capture_output=True, text=True,
                     env={'VELMORA_PLATFORM_ROOT': root, 'HOME': sys.argv[4]})
def label(path):
    if os.path.isdir(path):
        return 'a directory'
    with open(path, 'rb') as f:
        return plistlib.load(f)['Label']
print(json.dumps({'status': run.returncode, 'out': run.stdout, 'err': run.stderr,
                  'daemon': label(daemon), 'agent': label(agent),
                  'left': sorted(n for d in (daemons, agents) for n in os.listdir(d) if '.tmp.' in n)}))
)";
  struct Case {
    const char* name;
    const char* error;
    const char* daemon;  // the daemon list's label afterwards
  };
  const Case cases[] = {
      {"daemon directory full", "No space left on device (os error 28)", "old.daemon"},
      {"agent directory full", "No space left on device (os error 28)", "com.quorvel.Velmora_service"},
      {"daemon directory read-only", "Read-only file system (os error 30)", "old.daemon"},
      {"agent directory read-only", "Read-only file system (os error 30)", "com.quorvel.Velmora_service"},
      {"directory in the daemon list", "Is a directory (os error 21)", "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root() / "Library");
    std::filesystem::create_directories(root() / "Library/LaunchDaemons");
    std::filesystem::create_directories(root() / "Library/LaunchAgents");
    auto run = velmora::testing::run_process(
        {"unshare", "--mount", "--propagation", "private", velmora::testing::debian_python(), "-c", script,
         root().string(), (velmora::testing::bin_dir() / "service").string(), c.name, home().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto seen = nlohmann::json::parse(run.out);
    EXPECT_EQ(seen["status"], 1);
    EXPECT_EQ(seen["out"], "");
    EXPECT_EQ(seen["err"], std::string("Failed to write plists: ") + c.error + "\n");
    EXPECT_EQ(seen["daemon"], c.daemon);
    EXPECT_EQ(seen["agent"], "old.agent");
    EXPECT_EQ(seen["left"], nlohmann::json::array());
  }
}

}  // namespace
}  // namespace service::platform
