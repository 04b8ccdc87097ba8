// The stand-in core's end with its process: a process that leaves the core busy on every kind of thread it has
// (libparlane_shutdown_child) returns from main, and once exit() has run everything no thread is left beyond those
// the process had before it loaded the core, and no child process, soon after (the request in flight was given up, not waited out for 30 s), and every save it
// had queued is in its file, as Python's tomllib reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::platform::parlane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every TOML file under a folder as JSON, read by tomllib; a text longer than 64 characters is given as its length.
constexpr const char* kReadTomlFiles = R"(
import json, pathlib, sys, tomllib
def short(value):
    if isinstance(value, dict):
        return {k: short(v) for k, v in value.items()}
    if isinstance(value, str) and len(value) > 64:
        return len(value)
    return value
root = pathlib.Path(sys.argv[1])
out = {}
for path in sorted(root.rglob('*.toml')):
    with open(path, 'rb') as f:
        out[str(path.relative_to(root))] = short(tomllib.load(f))
print(json.dumps(out))
)";

// The number a line "<label>: <number>" of the child's report gives; -1 without one.
long long reported(const std::string& out, const std::string& label) {
  std::smatch found;
  if (!std::regex_search(out, found, std::regex(label + ": (\\d+)"))) return -1;
  return std::stoll(found[1]);
}

TEST(CoreShutdown, EveryThreadOfTheCoreIsJoinedAtTheEndAndEveryQueuedSaveIsInItsFile) {
  velmora::testing::TempDir home("parlane-shutdown-home");
  velmora::testing::TempDir platform_root("parlane-shutdown-root");
  velmora::testing::ProcessOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"VELMORA_PLATFORM_ROOT", platform_root.path().string()},
                 {"SHELL", "/bin/sh"},
                 {"VELMORA_BIN_DIR", velmora::testing::bin_dir().string()}};
  options.timeout = std::chrono::seconds(90);
  const auto result = velmora::testing::run_process({PARLANE_SHUTDOWN_CHILD}, options);
  ASSERT_FALSE(result.timed_out) << "the process did not end\n" << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(reported(result.out, "threads left from the core"), 0) << "threads of the core outlived the process's end\n"
                                                                  << result.out;
  EXPECT_NE(result.out.find("children left: none"), std::string::npos) << "a shell was left\n" << result.out;
  // The request alone would hold the end for curl's 30 s, the closed terminal's shell for its 2 s grace.
  const long long took = reported(result.out, "exit took ms");
  EXPECT_GE(took, 0) << result.out;
  EXPECT_LT(took, 10000) << "the end waited for work it should have stopped\n" << result.out;

  const fs::path config = home.path() / "Library/Preferences/com.quorvel.Velmora";
  const auto read = velmora::testing::run_python(kReadTomlFiles, {config.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const json files = json::parse(read.out);
  // The value an option of a file holds; null when the file or the option is missing.
  auto option = [&](const std::string& file, const std::string& key) {
    const json none;
    if (!files.contains(file) || !files[file].contains("options")) return none;
    return files[file]["options"].value(key, none);
  };
  EXPECT_EQ(option("Velmora2.toml", "whitelist"), "10.0.0.7") << read.out.substr(0, 2000);
  for (int i = 0; i < 40; ++i) {
    const std::string peer = "peers/queued-" + std::to_string(i) + ".toml";
    EXPECT_EQ(option(peer, "large"), 256 * 1024) << peer << " lost its save";
  }
}

}  // namespace
}  // namespace velmora::platform::parlane
