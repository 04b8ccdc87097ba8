// The console-desktop check and the rows of the main channel over the records, with this process as the peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "records_fixture.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/file_progress/file_progress.hpp"
#include "service/history/incoming_history.hpp"
#include "service/ipc/device_rows/device_rows.hpp"
#include "service/pairing/pairing_requests.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::ipc {
namespace {

using namespace std::chrono_literals;

class DeviceRowsTest : public service::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    **pairing::pairing_lock().lock() = pairing::PairingRequest{};
    **pairing::controller_request_lock().lock() = pairing::ControllerRequest{};
    **file_progress::file_progress_store().lock() = file_progress::FileProgressStore{};
  }
  // This process as the console user's own app: the uid of the console (and of the server below), not root's,
  // whose console means nobody; the pid is this process's, which runs the serving executable.
  PeerCredentials self() const { return {::getpid(), kConsoleUid}; }
  std::optional<std::string> read(const std::string& key, PeerCredentials peer) {
    return velmora::testing::run_coro(rows_.read(key, peer, clock_));
  }
  RowWrite write(const std::string& key, const std::string& value, PeerCredentials peer) {
    return velmora::testing::run_coro(rows_.write(key, value, peer, clock_));
  }
  velmora::async::ManualClock clock_;
  DeviceAuthRows rows_{kConsoleUid};
};

TEST_F(DeviceRowsTest, ConsoleDesktopCheck) {
  const std::uint32_t me = kConsoleUid;
  allow(R"(["alice"])");
  struct Case {
    std::string console;
    std::uint32_t console_uid;
    PeerCredentials peer;
    std::string expected;  // the account, or the refusal
  };
  const Case cases[] = {
      {"alice", me, self(), "alice"},
      {"loginwindow", me, self(), "请在被控端桌面确认"},
      {"root", 0, self(), "请在被控端桌面确认"},
      {"bob", me, self(), "请在被控端桌面确认"},               // not an allowed account
      {"alice", me + 1, self(), "请在被控端桌面确认"},         // the console is another uid's
      {"alice", me, {::getpid(), std::nullopt}, "请在被控端桌面确认"},
      {"alice", me, {::getpid(), 0u}, "请在被控端桌面确认"},  // a root client is not the console user's desktop
  };
  for (const auto& c : cases) {
    set_console(c.console, c.console_uid);
    auto got = require_console_desktop_account(c.peer);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.console;
  }
  console_->set(velmora::err(console_session::ConsoleError{}));
  EXPECT_EQ(require_console_desktop_account(self()).error(), kDesktopUnavailable);
  // Set-up incomplete.
  set_console("alice", me);
  config::Config::set_option("velmora-setup-complete", "N");
  EXPECT_EQ(require_console_desktop_account(self()).error(), kConfirmOnDesktop);
  config::Config::set_option("velmora-setup-complete", "Y");
  // Another executable: the pid of a process that runs something else (this test's parent, a shell or ctest).
  auto other = require_console_desktop_account({::getppid(), me});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error(), kConfirmOnDesktop);
  EXPECT_FALSE(require_console_desktop_account({std::nullopt, me}));
}

TEST_F(DeviceRowsTest, ReadsAndWrites) {
  const auto now = clock_.now();
  EXPECT_EQ(read("velmora-incoming-pair", self()), "null");
  EXPECT_EQ(read("velmora-device-incoming", self()), "null");
  EXPECT_EQ(read("velmora-device-auth", self()), R"({"devices":[],"enabled":false})");
  EXPECT_EQ(read("velmora-file-progress", self()), "[]");
  EXPECT_EQ(read("velmora-incoming-history", self()), "[]");
  EXPECT_EQ(read("unknown", self()), std::nullopt);
  EXPECT_FALSE(write("unknown", "x", self()).handled);

  **pairing::pairing_lock().lock() = pairing::PairingRequest{"p", "a", "c", now + 20s, pairing::Decision::Awaiting};
  EXPECT_EQ(read("velmora-incoming-pair", self()), R"({"address":"a","code":"c","id":"p","remaining":20})");
  // Plain pairing decisions: a foreign uid is refused; this process runs its own executable, so it passes.
  const PeerCredentials stranger{::getpid(), kConsoleUid - 1};
  EXPECT_EQ(write("velmora-pair-decision", R"({"id":"p","allow":true})", stranger).answer, "请在被控端桌面确认");
  EXPECT_EQ(write("velmora-pair-decision", R"({"id":"p","allow":true})", {::getppid(), self().uid}).answer.value().empty(),
            false);
  EXPECT_EQ(write("velmora-pair-decision", R"({"id":"p","allow":true})", self()).answer, "");
  EXPECT_EQ((*pairing::pairing_lock().lock())->decision, pairing::Decision::Allowed);

  // A controller decision goes through the console-desktop check.
  **pairing::controller_request_lock().lock() =
      pairing::ControllerRequest{"controller-9", "alice", "ck", "a", now, 0, pairing::Decision::Awaiting};
  EXPECT_EQ(write("velmora-pair-decision", R"({"id":"controller-9","allow":true})", self()).answer,
            "请在被控端桌面确认");  // set-up not complete
  allow(R"(["alice"])");
  EXPECT_NE(read("velmora-incoming-pair", self())->find("controller-reapproval"), std::string::npos);
  EXPECT_EQ(write("velmora-pair-decision", R"({"id":"controller-9","allow":true})", self()).answer, "");

  // Revocation after a history record; then the pending controller decision sees the changed revision.
  const auto history = history::incoming_history_path("alice");
  std::filesystem::create_directories(history.parent_path());
  std::ofstream(history) << "[[records]]\naddress = \"a\"\nname = \"n\"\nplatform = \"p\"\ntime = 1\n";
  **pairing::controller_request_lock().lock() =
      pairing::ControllerRequest{"controller-10", "alice", "ck", "a", now, 0, pairing::Decision::Awaiting};
  EXPECT_EQ(write("velmora-controller-revoke", R"({"address":"a","key":""})", stranger).answer, "请在被控端桌面确认");
  EXPECT_EQ(write("velmora-controller-revoke", R"({"address":"a","key":""})", self()).answer, "");
  // The revoked file as Python's json reads it.
  auto revoked = velmora::testing::run_python(
      "import json,sys; p=json.load(open(sys.argv[1])); print(p['strict'], p['revision'], p['devices'])",
      {device_auth::controller_policy_path("alice").string()});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "True 1 {}\n");
  EXPECT_EQ(write("velmora-pair-decision", R"({"id":"controller-10","allow":true})", self()).answer,
            "接入状态已变化，请重新连接");
  EXPECT_EQ(read("velmora-incoming-history", self()),
            R"([{"address":"a","name":"n","platform":"p","time":1,"controller_key":""}])");

  // Cancels: the colon read with 160/161-byte keys, and the write form without an answer.
  auto s = file_progress::FileProgressSnapshot{};
  s.key = std::string(160, 'k');
  s.phase = "transferring";
  s.cancelable = true;
  s.cancel_action = [] { return true; };
  (*file_progress::file_progress_store().lock())->snapshots.push_back(s);
  s.key = std::string(161, 'k');
  (*file_progress::file_progress_store().lock())->snapshots.push_back(s);
  EXPECT_EQ(read("velmora-file-progress-cancel:" + std::string(161, 'k'), self()), "unavailable");
  EXPECT_FALSE((*file_progress::file_progress_store().lock())->snapshots[1].cancel_requested);
  EXPECT_EQ(read("velmora-file-progress-cancel:" + std::string(160, 'k'), stranger), "请在被控端桌面确认");
  EXPECT_EQ(read("velmora-file-progress-cancel:" + std::string(160, 'k'), self()), "canceled");
  EXPECT_EQ(read("velmora-file-progress-cancel:", self()), "unavailable");
  auto cancel = write("velmora-file-progress-cancel", std::string(161, 'k'), self());
  EXPECT_TRUE(cancel.handled);
  EXPECT_EQ(cancel.answer, std::nullopt);
  EXPECT_TRUE((*file_progress::file_progress_store().lock())->snapshots[1].cancel_requested);
}

}  // namespace
}  // namespace service::ipc
