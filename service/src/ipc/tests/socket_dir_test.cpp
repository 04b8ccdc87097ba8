// The socket directory's helpers, the peer identity helpers and the admission of protected channels.
#include "service/ipc/fs/socket_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/ipc/auth/authorization.hpp"
#include "service/ipc/auth/peer_identity.hpp"
#include "service_sandbox.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::ipc {
namespace {

namespace fs = std::filesystem;

class SocketDirTest : public service::testing::ServiceSandbox {
 protected:
  DirFd open_dir() { return DirFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
};

TEST_F(SocketDirTest, ScrubRemovesOneEntryWithoutFollowingLinks) {
  const DirFd dir = open_dir();
  velmora::testing::write_file(dir_.path() / "target", "kept");
  fs::create_symlink(dir_.path() / "target", dir_.path() / "link");
  fs::create_directories(dir_.path() / "empty");
  fs::create_directories(dir_.path() / "full/inner");
  EXPECT_TRUE(scrub_ipc_parent_entry(dir, "parent", "missing"));
  EXPECT_TRUE(scrub_ipc_parent_entry(dir, "parent", "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "link")));
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "target"), "kept");
  EXPECT_TRUE(scrub_ipc_parent_entry(dir, "parent", "empty"));
  EXPECT_FALSE(fs::exists(dir_.path() / "empty"));
  auto full = scrub_ipc_parent_entry(dir, "parent", "full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message.starts_with(
      "failed to remove preexisting ipc parent dir entry by fd: parent=parent, entry=full, err="));
  auto slash = scrub_ipc_parent_entry(dir, "parent", "target/../target");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message, "invalid ipc parent entry name (contains '/'): parent=parent, entry=target/../target");
  EXPECT_TRUE(fs::exists(dir_.path() / "target"));
  EXPECT_FALSE(scrub_ipc_parent_entry(dir, "parent", std::string_view("a\0b", 3)));
}

TEST_F(SocketDirTest, ClearingMovesADirectoryThatHoldsEntriesAsideWithoutReplacingAnything) {
  const DirFd dir = open_dir();
  velmora::testing::write_file(dir_.path() / "link-target", "kept");
  fs::create_symlink(dir_.path() / "link-target", dir_.path() / "link");
  EXPECT_TRUE(clear_ipc_parent_entry(dir, "parent", "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "link")));
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "link-target"), "kept");
  // A first leftover takes ".stale.1"; the next one passes over it to ".stale.2".
  for (const char* aside : {"full.stale.1", "full.stale.2"}) {
    fs::create_directories(dir_.path() / "full/inner");
    velmora::testing::write_file(dir_.path() / "full/inner/file", aside);
    EXPECT_TRUE(clear_ipc_parent_entry(dir, "parent", "full"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "full")));
    EXPECT_EQ(velmora::testing::read_file(dir_.path() / aside / "inner/file"), aside);
  }
  EXPECT_FALSE(clear_ipc_parent_entry(dir, "parent", "a/b"));
}

TEST_F(SocketDirTest, PidFileTextRule) {
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {{"123", 123},      {" 123\n", 123}, {"+7", 7}, {"+000000000000042", 42},          {"0", std::nullopt},
                        {"-5", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt},
                        {"\xff" "1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << c.text;
  const DirFd dir = open_dir();
  velmora::testing::write_file(dir_.path() / "long.pid", std::string(65, '1'));
  EXPECT_EQ(read_pid_file(dir, "long.pid"), std::nullopt);  // one read of 64 bytes gives no number above 0 here
  ASSERT_TRUE(write_pid_file(dir, "p", "my.pid", 4242));
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "my.pid"), "4242");
  EXPECT_EQ(read_pid_file(dir, "my.pid"), 4242);
  auto mode = velmora::testing::run_python("import os, sys, stat\nprint(oct(stat.S_IMODE(os.lstat(sys.argv[1]).st_mode)))\n",
                                           {(dir_.path() / "my.pid").string()});
  EXPECT_EQ(mode.out, "0o600\n");
  fs::create_symlink(dir_.path() / "target", dir_.path() / "linked.pid");
  auto refused = write_pid_file(dir, "linked", "linked.pid", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to open pid file with no-follow 'linked': "));
}

TEST_F(SocketDirTest, PeerIdentityHelpers) {
  velmora::testing::write_file(dir_.path() / "file", "x");
  fs::create_symlink(dir_.path() / "file", dir_.path() / "alias");
  EXPECT_TRUE(same_file(dir_.path() / "file", dir_.path() / "alias"));
  EXPECT_TRUE(same_file(dir_.path() / "missing", dir_.path() / "missing"));  // equal paths
  EXPECT_FALSE(same_file(dir_.path() / "file", dir_.path() / "missing"));
  EXPECT_TRUE(file_name_equals_ignore_ascii_case("Service", "service"));
  EXPECT_FALSE(file_name_equals_ignore_ascii_case("service ", "service"));
  EXPECT_FALSE(file_name_equals_ignore_ascii_case(std::nullopt, "service"));
  EXPECT_FALSE(file_name_equals_ignore_ascii_case("\xc3\x9c", "\xc3\xbc"));  // only ASCII letters fold

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto gone = peer_process_path(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to query peer process path from pid " + std::to_string(child));
  EXPECT_TRUE(check_peer_executable(::getpid(), "_uinput_x"));  // the same executable
  EXPECT_EQ(check_peer_executable(std::nullopt, "_service").error(), "Failed to resolve peer pid on ipc channel '_service'");
}

// The uid rule's warnings: one for the first refusal, then silence, then the count of those held back.
TEST_F(SocketDirTest, UserRuleRefusalsAreThrottledWithTheirCount) {
  velmora::testing::write_file(root() / "dev/console", "");
  ASSERT_EQ(::chown((root() / "dev/console").c_str(), 501, 501), 0);
  velmora::log::LogThrottle throttle(std::chrono::seconds(5));
  const PeerCredentials stranger{::getpid(), 502};
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(authorize_connection(stranger, "_service", throttle, start + std::chrono::milliseconds(100 * i)));
  }
  const std::string base =
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, peer_uid=Some(502), "
      "active_uid=Some(501)";
  EXPECT_EQ(logs_.count(velmora::log::Level::Warn, base), 1u);
  EXPECT_FALSE(authorize_connection(stranger, "_service", throttle, start + std::chrono::seconds(5)));
  EXPECT_EQ(logs_.count(velmora::log::Level::Warn, base + " (x10)"), 1u);
  EXPECT_FALSE(authorize_connection(PeerCredentials{::getpid(), std::nullopt}, "_service", throttle,
                                    start + std::chrono::seconds(20)));
  EXPECT_TRUE(logs_.contains(velmora::log::Level::Warn, "peer_uid=None, active_uid=Some(501)"));
  // Root passes the uid rule, and this test's own executable the executable rule of any protected channel.
  EXPECT_TRUE(authorize_connection(PeerCredentials{::getpid(), 0}, "_uinput_kbd", throttle, start));
  EXPECT_FALSE(authorize_connection(PeerCredentials{std::nullopt, 0}, "_uinput_kbd", throttle, start));
  EXPECT_TRUE(logs_.contains(velmora::log::Level::Warn, "due to executable mismatch: postfix=_uinput_kbd, "
                                                          "peer_pid=None, err=Failed to resolve peer pid"));
  EXPECT_TRUE(is_protected_postfix("_uinput_"));
  EXPECT_FALSE(is_protected_postfix(""));
  EXPECT_FALSE(is_protected_postfix("_service2"));
}

}  // namespace
}  // namespace service::ipc
