// The rows end to end as the console user "nobody" (uid 65534, as Python's pwd names it) runs them: the server and
// a child of its executable under `setpriv --reuid 65534` on a platform root whose /dev/console that user owns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::ipc {
namespace {

namespace fs = std::filesystem;
using velmora::testing::run_process;

constexpr std::uint32_t kNobody = 65534;

class RowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) throw velmora::testing::TestSetupError("running as another user needs root (setpriv)");
    auto name = velmora::testing::run_python("import pwd; print(pwd.getpwuid(65534).pw_name)");
    ASSERT_EQ(name.out, "nobody\n") << "uid 65534 is not \"nobody\" here: " << name.out << name.err;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(root() / "dev");
    std::ofstream(root() / "dev/console").close();
    console_owner(kNobody);
    fs::create_directories(root() / "tmp");
    fs::permissions(root() / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
    env_ = {{"HOME", home().string()}, {"VELMORA_PLATFORM_ROOT", root().string()}};
    server_ = std::make_unique<velmora::testing::BackgroundProcess>(
        as_nobody({VELMORA_ROWS_PEER, "serve"}), env_, (dir_ / "server.out").string(), (dir_ / "server.err").string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && read(dir_ / "server.out").find("READY") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(read(dir_ / "server.out").find("READY"), std::string::npos) << read(dir_ / "server.err");
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path socket() const { return root() / "tmp/Parlane-65534/ipc"; }
  void console_owner(std::uint32_t uid) { ASSERT_EQ(::chown((root() / "dev/console").c_str(), uid, uid), 0); }
  static std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    std::vector<std::string> out = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The answer a child of the server's executable gets, run as `nobody` (or as root).
  std::string send(const std::string& key, const std::string& value, bool nobody = true) {
    std::vector<std::string> argv = {VELMORA_ROWS_PEER, "send", socket().string(), key, value};
    velmora::testing::ProcessOptions options;
    options.env = env_;
    auto result = run_process(nobody ? as_nobody(argv) : argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  velmora::testing::TempDir dir_{"rows-end-to-end"};
  std::map<std::string, std::string> env_;
  std::unique_ptr<velmora::testing::BackgroundProcess> server_;
};

TEST_F(RowsEndToEnd, DecisionsAndRevocationsOfTheConsoleUser) {
  const std::string decision = R"({"id":"controller-1","allow":true})";
  // A root client is not the console user's desktop; a Python client runs another executable.
  EXPECT_EQ(send("velmora-pair-decision", decision, false), "请在被控端桌面确认");
  velmora::testing::ProcessOptions python;
  python.env = env_;
  auto refused = run_process(
      as_nobody({velmora::testing::debian_python(),
                 (velmora::testing::source_dir() / "service/src/platform/tests/oracles/ipc_client.py").string(),
                 socket().string(), "send",
                 R"({"t":"Config","c":["velmora-pair-decision","{\"id\":\"p-1\",\"allow\":true}"]})"}),
      python);
  ASSERT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_NE(refused.out.find("Peer executable path mismatch"), std::string::npos) << refused.out;
  // The console given to root (the login window): nobody is at the desktop; to a uid without an account: the
  // desktop cannot be read.
  console_owner(0);
  EXPECT_EQ(send("velmora-pair-decision", decision), "请在被控端桌面确认");
  auto account = velmora::testing::run_python("import pwd\ntry:\n pwd.getpwuid(65533); print('yes')\nexcept KeyError: print('no')");
  console_owner(kNobody - 1);
  EXPECT_EQ(send("velmora-pair-decision", decision), account.out == "no\n" ? "当前桌面不可用" : "请在被控端桌面确认");
  console_owner(kNobody);
  // The console user's own program: accepted, then the revocation, read back by Python's json.
  EXPECT_EQ(send("velmora-pair-decision", decision), "");
  EXPECT_EQ(send("velmora-pair-decision", R"({"id":"p-1","allow":true})"), "");
  EXPECT_EQ(send("velmora-controller-revoke", R"({"address":"10.0.0.2","key":"ck"})"), "");
  auto policy = velmora::testing::run_python(
      "import glob,json,sys; [f]=glob.glob(sys.argv[1]+'/**/*.controllers-*.json', recursive=True); "
      "p=json.load(open(f)); print(p['strict'], p['revision'], p['devices'])",
      {home().string()});
  EXPECT_EQ(policy.out, "True 1 {'ck': {'allowed': False, 'epoch': 1}}\n") << policy.err;
}

}  // namespace
}  // namespace service::ipc
