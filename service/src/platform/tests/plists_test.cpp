// The launchd property lists, read back by Python's plistlib and by libplist's plistutil.
#include "service/platform/plists.hpp"

#include <sys/stat.h>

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

}  // namespace
}  // namespace service::platform
