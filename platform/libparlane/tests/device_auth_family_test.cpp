// The device-authorisation keys of the GUI core: asked of this user's agent over the main channel. Without an
// agent the reads give "" and the writes a refusal; with one (the service's rows served by this test on the main
// channel, as `Velmora --server` serves them) the answers, the owner of the transfer records and the decisions.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/config/testing.hpp"
#include "service/file_progress/file_progress.hpp"
#include "service/ipc/device_rows/device_rows.hpp"
#include "service/ipc/server.hpp"
#include "service/pairing/pairing_requests.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

constexpr const char* kNoAgent = "本机服务未运行";

class DeviceAuthFamily : public CoreFixture {
 protected:
  void SetUp() override {
    // The channel's socket lies under a root of this test's own, for this process and the core it loads alike,
    // never in the machine's /tmp. Both take the root from the environment at first use and keep it, so the root
    // is one for the whole process: a root per test would leave the later tests of one run under a removed one.
    ::setenv(velmora::paths::PlatformPaths::kRootVariable, root().path().c_str(), 1);
    CoreFixture::SetUp();
    service::config::testing::reset_config_store();
    service::config::set_product_app_name();
    // The pairing request and the transfer records are the process's own: a test starts with neither.
    **service::pairing::pairing_lock().lock() = service::pairing::PairingRequest{};
    (*service::file_progress::file_progress_store().lock())->snapshots.clear();
  }
  void TearDown() override {
    stop_agent();
    CoreFixture::TearDown();
    service::config::testing::reset_config_store();
  }
  std::string get(const std::string& key) {
    auto read = impl->mainGetCommon(key);
    auto value = await(read);
    return value ? *value : "<failed: " + value.error().message + ">";
  }
  std::string set(const std::string& key, const std::string& value) {
    auto write = impl->mainSetCommon(key, value);
    auto done = await(write);
    EXPECT_TRUE(done) << (done ? std::string() : done.error().message);
    return get("velmora-setting-result");
  }
  // The service's rows on this user's main channel, on a thread of their own.
  void start_agent() {
    service::ipc::DispatcherOptions options;
    options.product = &service::ipc::device_auth_rows();
    dispatcher_ = std::make_unique<service::ipc::RequestDispatcher>(std::move(options));
    // The platform's /tmp, as the system has it: anyone may make a folder there.
    std::filesystem::create_directories(root() / "tmp");
    std::filesystem::permissions(root() / "tmp", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    agent_ = std::thread([this] {
      boost::asio::co_spawn(io_, service::ipc::ipc_server_run("", *dispatcher_),
                            [this](std::exception_ptr, velmora::Result<void, service::ipc::IoError> served) {
                              if (!served) failure_ = served.error().message;
                            });
      io_.run();
    });
    // Listening once its socket is there (the listener binds it); a loaded machine gets a generous limit.
    const auto socket = service::config::Config::ipc_path("");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the agent's socket " << socket << " did not appear: " << failure_;
  }
  void stop_agent() {
    if (!agent_.joinable()) return;
    io_.stop();
    agent_.join();
    service::ipc::remove_own_ipc_endpoint("");
  }

  static velmora::testing::TempDir& root() {
    static velmora::testing::TempDir shared{"device-auth-family"};
    return shared;
  }
  boost::asio::io_context io_;
  std::unique_ptr<service::ipc::RequestDispatcher> dispatcher_;
  std::thread agent_;
  std::string failure_;  // why the agent's server did not start, once it failed
};

TEST_F(DeviceAuthFamily, WithoutAnAgentReadsAreEmptyAndWritesRefused) {
  // No pending request is JSON null, never the empty text (a failed read for the approval dialog).
  EXPECT_EQ(get("velmora-incoming-pair"), "null");
  EXPECT_EQ(get("velmora-file-progress"), "");
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"p","allow":true})"), kNoAgent);
  EXPECT_EQ(set("velmora-file-progress-cancel", R"({"key":"k","owner":"server"})"), kNoAgent);
  // A cancel of a record that is not the agent's is refused without asking.
  EXPECT_EQ(set("velmora-file-progress-cancel", R"({"key":"k","owner":"elsewhere"})"), "传输任务无法取消");
}

TEST_F(DeviceAuthFamily, TheAgentAnswersAndKeepsTheDecisions) {
  start_agent();
  EXPECT_EQ(get("velmora-incoming-pair"), "null");
  EXPECT_EQ(get("velmora-file-progress"), "[]");
  const auto now = std::chrono::steady_clock::now();
  **service::pairing::pairing_lock().lock() = service::pairing::PairingRequest{
      "p-7", "10.0.0.9", "654321", now + std::chrono::seconds(60), service::pairing::Decision::Awaiting};
  const json pending = json::parse(get("velmora-incoming-pair"));
  EXPECT_EQ(pending["id"], "p-7");
  EXPECT_EQ(pending["code"], "654321");
  // This process runs the agent's executable, so a plain pairing decision passes; the agent's answer is kept.
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"p-7","allow":true})"), "");
  EXPECT_EQ((*service::pairing::pairing_lock().lock())->decision, service::pairing::Decision::Allowed);
  EXPECT_EQ(set("velmora-pair-decision", R"({"id":"p-7","allow":false})"), "配对请求已失效");

  std::atomic<int> canceled{0};
  service::file_progress::FileProgressSnapshot task;
  task.key = "k1";
  task.task_id = "t1";
  task.phase = "transferring";
  task.cancelable = true;
  task.cancel_action = [&] { return ++canceled > 0; };
  (*service::file_progress::file_progress_store().lock())->snapshots.push_back(task);
  const json list = json::parse(get("velmora-file-progress"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], "k1");
  EXPECT_EQ(list[0]["owner"], "server");
  EXPECT_EQ(set("velmora-file-progress-cancel", R"({"key":"k1","owner":"server"})"), "");
  EXPECT_EQ(canceled.load(), 1);
  EXPECT_EQ(set("velmora-file-progress-cancel", R"({"key":"missing","owner":"server"})"), "传输任务无法取消");
}

// A client no one here wrote reads every key of the rows; its decisions are refused with the executable check's
// text (it runs Python, not the agent's program), and nothing is recorded.
TEST_F(DeviceAuthFamily, APythonClientReadsTheRowsAndIsRefusedItsDecisions) {
  start_agent();
  const auto now = std::chrono::steady_clock::now();
  **service::pairing::pairing_lock().lock() = service::pairing::PairingRequest{
      "p-8", "10.0.0.9", "111222", now + std::chrono::seconds(60), service::pairing::Decision::Awaiting};
  const std::vector<std::string> keys = {"velmora-incoming-pair", "velmora-device-incoming", "velmora-device-auth",
                                         "velmora-file-progress", "velmora-incoming-history",
                                         "velmora-file-progress-cancel:none"};
  std::vector<std::string> args = {service::config::Config::ipc_path("").string()};
  for (const auto& key : keys) {
    args.push_back("send");
    args.push_back(json{{"t", "Config"}, {"c", json::array({key, nullptr})}}.dump());
  }
  args.push_back("send");
  args.push_back(json{{"t", "Config"}, {"c", json::array({"velmora-pair-decision", R"({"id":"p-8","allow":true})"})}}.dump());
  auto result = velmora::testing::run_oracle(
      (velmora::testing::source_dir() / "service/src/platform/tests/oracles/ipc_client.py").string(), args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<json> answers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  ASSERT_EQ(answers.size(), keys.size() + 1) << result.out;
  const std::vector<std::string> expected = {
      R"({"address":"10.0.0.9","code":"111222","id":"p-8","remaining":59})", "null", R"({"devices":[],"enabled":false})",
      "[]", "[]", "unavailable"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(answers[i]["c"][0], keys[i]);
    const std::string value = answers[i]["c"][1];
    if (i == 0) {
      // The remaining seconds depend on how long the client took: 59 or 60 less a little.
      EXPECT_TRUE(json::parse(value)["remaining"].get<int>() >= 50) << value;
      EXPECT_EQ(json::parse(value)["id"], "p-8");
    } else {
      EXPECT_EQ(value, expected[i]) << keys[i];
    }
  }
  const std::string refusal = answers.back()["c"][1];
  EXPECT_TRUE(refusal.starts_with("Peer executable path mismatch on ipc channel ''")) << refusal;
  EXPECT_EQ((*service::pairing::pairing_lock().lock())->decision, service::pairing::Decision::Awaiting);
}

// A cancel whose task takes its time holds up only the connection that asked: another read is answered while the
// task's cancel action still waits (for this test to let it go).
TEST_F(DeviceAuthFamily, ABlockingCancelDelaysNoOtherConnection) {
  start_agent();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  service::file_progress::FileProgressSnapshot task;
  task.key = "slow";
  task.phase = "transferring";
  task.cancelable = true;
  task.cancel_action = [&] {
    started = true;
    released.wait_for(std::chrono::seconds(60));
    finished = true;
    return true;
  };
  (*service::file_progress::file_progress_store().lock())->snapshots.push_back(task);
  velmora::testing::OracleResult cancel;
  std::thread client([&] {
    cancel = velmora::testing::run_oracle(
        (velmora::testing::source_dir() / "service/src/platform/tests/oracles/ipc_client.py").string(),
        {service::config::Config::ipc_path("").string(), "send",
         json{{"t", "Config"}, {"c", json::array({"velmora-file-progress-cancel:slow", nullptr})}}.dump()});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started) << "the cancel did not reach the task";
  const json list = json::parse(get("velmora-file-progress"));
  EXPECT_FALSE(finished) << "the other read waited for the cancel";
  EXPECT_EQ(list.size(), 1u);
  release.set_value();
  client.join();
  ASSERT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(json::parse(cancel.out)["c"][1], "canceled");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
