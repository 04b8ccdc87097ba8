// The IPC client on the configuration store's socket paths and options, with every path under a temporary
// platform root and the store's files under a temporary home, so nothing outside the test's own folder is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "codec_test_support.hpp"
#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/config/config2.hpp"
#include "service/config/settings.hpp"
#include "service/config/testing.hpp"
#include "service/ipc/store_channels.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::ipc {
namespace {

using stream = asio::local::stream_protocol;
using testing::frame_of;
namespace fs = std::filesystem;

// The store's user id: not the process's own, so a path built from geteuid() instead would miss the socket.
constexpr uint32_t kStoreUid = 501;

using velmora::testing::run_coro;
// Other work on the test's context (an agent still waiting to accept) does not hold a run up: it returns as soon as
// the coroutine is done.
const velmora::testing::RunOptions kUntilDone{.after_done = velmora::testing::AfterDone::Stop};

// Runs the handlers of `io` until `done` holds, for at most two seconds.
template <class F>
bool run_until(asio::io_context& io, F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < limit) {
    if (io.run_one_for(std::chrono::milliseconds(20)) == 0) io.restart();
  }
  return done();
}

class StoreChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::reset_config_store();
    facts_ = std::make_shared<system_facts::FakeSystemFacts>();
    facts_->home_env = (dir_ / "home").string();
    facts_->euid = kStoreUid;
    system_facts::set_system_facts(facts_);
    velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(dir_ / "root"));
    config::set_product_app_name();
  }
  void TearDown() override {
    config::testing::reset_config_store();
    system_facts::set_system_facts(nullptr);
    velmora::paths::PlatformPaths::set_current(nullptr);
  }

  // The directories spelled out by their rule, independently of the store's path code.
  fs::path user_dir() const { return dir_ / "root/tmp" / ("Velmora-" + std::to_string(kStoreUid)); }
  fs::path service_dir() const { return dir_ / "root/tmp/Velmora-service"; }
  fs::path options_file() const { return dir_ / "home/Library/Preferences/com.quorvel.Velmora/Velmora2.toml"; }
  // Whether the agent started in the background wrote "READY" into `ready` within five seconds.
  static bool agent_listening(const fs::path& ready) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(ready);
      std::string line;
      if (std::getline(in, line) && line == "READY") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The store user's agent as the fetch accepts it: Debian's python3 installed as the application's executable
  // (a link in the platform root's /Applications), run as that user, in the channel directory that user owns; it
  // answers the options question with `options` (JSON). Needs root, for the user and the owner.
  // With `dir_owner` another user made the (world-writable) directory the agent binds in.
  std::unique_ptr<velmora::testing::BackgroundProcess> start_installed_agent(const std::string& options,
                                                                            uid_t dir_owner = kStoreUid) {
    if (::geteuid() != 0) throw velmora::testing::TestSetupError("running the agent as uid 501 needs root (setpriv)");
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path app = dir_ / "root/Applications/Velmora.app/Contents/MacOS";
    fs::create_directories(app);
    fs::create_symlink(fs::canonical(velmora::testing::debian_python()), app / "Velmora");
    fs::create_directories(user_dir());
    if (dir_owner != kStoreUid) fs::permissions(user_dir(), fs::perms::all);
    if (::chown(user_dir().c_str(), dir_owner, dir_owner) != 0) {
      throw velmora::testing::TestSetupError("chown of the channel directory: " + std::string(std::strerror(errno)));
    }
    const fs::path ready = dir_ / "agent.out";
    auto agent = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"setpriv", "--reuid", std::to_string(kStoreUid), "--regid", std::to_string(kStoreUid),
                                 "--clear-groups", (app / "Velmora").string(),
                                 (velmora::testing::component_dir() / "tests/oracles/ipc_echo_agent.py").string(),
                                 (user_dir() / "ipc").string(), options},
        std::map<std::string, std::string>{}, ready.string(), (dir_ / "agent.err").string());
    if (!agent_listening(ready)) {
      ADD_FAILURE() << "the installed agent did not listen: " << velmora::testing::read_file(dir_ / "agent.err");
    }
    return agent;
  }

  velmora::testing::TempDir dir_{"velmora-ipc-store"};
  std::shared_ptr<system_facts::FakeSystemFacts> facts_;
  asio::io_context io_;
};

// An agent inside the test process (so it runs this executable, as the real agent runs the app): it accepts one
// connection on the main channel, reads the question and writes `reply`.
struct InProcessAgent {
  InProcessAgent(asio::io_context& io, const fs::path& socket, std::string reply)
      : acceptor(io, listen_point(socket)) {
    acceptor.async_accept([this, &io, reply = std::move(reply)](boost::system::error_code ec, stream::socket s) {
      if (ec) return;
      accepted = true;
      asio::co_spawn(
          io,
          [this, reply, s = std::move(s)]() mutable -> asio::awaitable<void> {
            IpcConnection server(std::move(s));
            auto q = co_await ipc_connection_next(server);
            if (q && q->has_value()) question = write_data(**q);
            first_read_done = true;
            if (!q) co_return;  // the client hung up without asking
            co_await asio::async_write(server.socket(), asio::buffer(reply), asio::use_awaitable);
            // Wait for the client to close, so that the reply is not cut off by our own close.
            co_await ipc_connection_next(server);
          },
          asio::detached);
    });
  }

  // The socket's endpoint, after creating its directory as the agent's server would.
  static stream::endpoint listen_point(const fs::path& socket) {
    fs::create_directories(socket.parent_path());
    return stream::endpoint(socket.string());
  }

  stream::acceptor acceptor;
  bool accepted = false;
  bool first_read_done = false;  // the question arrived, or the client hung up without one
  std::string question;
};

TEST_F(StoreChannelTest, ConnectsByChannelNameAtTheStoresSocketPaths) {
  struct Case {
    std::string postfix;
    fs::path socket;
  };
  const Case cases[] = {
      {"", user_dir() / "ipc"},
      {"_service", service_dir() / "ipc_service"},
      {"_uinput_", service_dir() / "ipc_uinput_"},
      {"_uinput_kbd", service_dir() / "ipc_uinput_kbd"},
      {"_uinput", user_dir() / "ipc_uinput"},
      {"_servicex", user_dir() / "ipc_servicex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("postfix '" + c.postfix + "'");
    EXPECT_EQ(config::Config::ipc_path(c.postfix), c.socket);
    // Nobody listens yet: the system's no-such-file error, at once.
    auto start = std::chrono::steady_clock::now();
    auto missing = run_coro(io_, ipc_connect(1000, c.postfix), kUntilDone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, transport::IoErrorKind::NotFound);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    fs::create_directories(c.socket.parent_path());
    stream::acceptor acceptor(io_, stream::endpoint(c.socket.string()));
    bool accepted = false;
    acceptor.async_accept([&](boost::system::error_code ec, stream::socket) { accepted = !ec; });
    auto connection = run_coro(io_, ipc_connect(1000, c.postfix), kUntilDone);
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_TRUE(run_until(io_, [&] { return accepted; }));
    acceptor.close();
    fs::remove(c.socket);
  }
}

TEST_F(StoreChannelTest, FetchStoresTheAgentsMapInTheStore) {
  config::default_settings().set("from-defaults", "d");
  // The agent answers its map only to exactly {"t":"Options","c":null}: getting it back shows the question.
  auto agent = start_installed_agent(R"({"a":"1","b":"two words"})");
  auto options = run_coro(io_, ipc_get_options_async(), kUntilDone);
  const TextMap expected{{"a", "1"}, {"b", "two words"}};
  EXPECT_EQ(options, expected);
  EXPECT_EQ(config::Config2::get().options, expected);
  EXPECT_EQ(config::Config::get_option("b"), "two words");
  // The saved file, read by Python's own TOML reader.
  auto toml = velmora::testing::run_python(
      "import json, sys, tomllib\n"
      "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))['options'], sort_keys=True))\n",
      {options_file().string()});
  ASSERT_EQ(toml.exit_code, 0) << toml.err;
  EXPECT_EQ(toml.out, "{\"a\": \"1\", \"b\": \"two words\"}\n");
}

TEST_F(StoreChannelTest, EmptyMapNeverWipesTheStoredOptions) {
  config::Config::set_options({{"keep", "1"}});
  config::default_settings().set("from-defaults", "d");
  const std::string saved = velmora::testing::read_file(options_file());
  auto agent = start_installed_agent("{}");
  auto options = run_coro(io_, ipc_get_options_async(), kUntilDone);
  EXPECT_EQ(options, (TextMap{{"from-defaults", "d"}, {"keep", "1"}}));
  EXPECT_EQ(config::Config2::get().options, (TextMap{{"keep", "1"}}));
  EXPECT_EQ(velmora::testing::read_file(options_file()), saved);
}

TEST_F(StoreChannelTest, AgentOfAnotherUserThanTheDirectoryOwnerIsRefused) {
  config::default_settings().set("from-defaults", "d");
  InProcessAgent agent(io_, user_dir() / "ipc", frame_of(R"({"t":"Options","c":{"a":"1"}})"));
  // The channel directory now belongs to another user than the one the agent runs as.
  const uid_t other = getuid() == 65534 ? 65533 : 65534;
  if (::chown(user_dir().c_str(), other, static_cast<gid_t>(-1)) != 0) {
    throw velmora::testing::TestSetupError("changing the owner of the channel directory needs root (CAP_CHOWN): " +
                                           std::string(std::strerror(errno)));
  }
  auto options = run_coro(io_, ipc_get_options_async(), kUntilDone);
  ASSERT_TRUE(run_until(io_, [&] { return agent.first_read_done; }));
  EXPECT_EQ(agent.question, "") << "nothing is asked of a refused peer";
  EXPECT_EQ(options, (TextMap{{"from-defaults", "d"}}));
  EXPECT_TRUE(config::Config2::get().options.empty());
  EXPECT_FALSE(fs::exists(options_file()));
}

TEST_F(StoreChannelTest, InstalledAgentInADirectoryOfAnotherUserIsRefused) {
  config::default_settings().set("from-defaults", "d");
  auto agent = start_installed_agent(R"({"a":"1"})", kStoreUid + 1);
  EXPECT_EQ(run_coro(io_, ipc_get_options_async(), kUntilDone), (TextMap{{"from-defaults", "d"}}));
  EXPECT_TRUE(config::Config2::get().options.empty());
  EXPECT_FALSE(fs::exists(options_file()));
}

TEST_F(StoreChannelTest, PythonAgentRunsAnotherExecutableAndIsRefused) {
  config::default_settings().set("from-defaults", "d");
  const TextMap local{{"from-defaults", "d"}};
  // No agent yet: the local options, at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_coro(io_, ipc_get_options_async(), kUntilDone), local);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  fs::create_directories(user_dir());
  const fs::path ready = dir_ / "agent.out";
  velmora::testing::BackgroundProcess python(
      {velmora::testing::debian_python(),
       (velmora::testing::component_dir() / "tests/oracles/ipc_echo_agent.py").string(), (user_dir() / "ipc").string()},
      {}, ready.string(), (dir_ / "agent.err").string());
  const bool listening = agent_listening(ready);
  ASSERT_TRUE(listening) << velmora::testing::read_file(dir_ / "agent.err");
  // The Python agent runs as the directory's owner, so only the executable rule refuses it; it would answer
  // {"from":"python"}.
  struct stat owner {};
  ASSERT_EQ(::stat(user_dir().c_str(), &owner), 0);
  ASSERT_EQ(owner.st_uid, geteuid());
  EXPECT_EQ(run_coro(io_, ipc_get_options_async(), kUntilDone), local);
  EXPECT_TRUE(config::Config2::get().options.empty());
  EXPECT_FALSE(fs::exists(options_file()));
}

// The same Python agent, started under this test program's own path inside a mount namespace of its own, where a
// file system mounted over the program's directory holds the copy of Python. Its executable path reads as this
// program's, and before the fetch took that for this executable and stored the agent's {"from":"python"}.
TEST_F(StoreChannelTest, AgentInThisProgramsPlaceOfAnotherMountNamespaceIsRefused) {
  config::default_settings().set("from-defaults", "d");
  const TextMap local{{"from-defaults", "d"}};
  fs::create_directories(user_dir());
  const fs::path own = fs::canonical("/proc/self/exe");
  const std::string script =
      "mount -t tmpfs none '" + own.parent_path().string() + "' && cp '" +
      fs::canonical(velmora::testing::debian_python()).string() + "' '" + own.string() + "' && exec '" + own.string() +
      "' '" + (velmora::testing::component_dir() / "tests/oracles/ipc_echo_agent.py").string() + "' '" +
      (user_dir() / "ipc").string() + "'";
  const fs::path ready = dir_ / "agent.out";
  velmora::testing::BackgroundProcess agent({"unshare", "--mount", "sh", "-c", script}, {}, ready.string(),
                                            (dir_ / "agent.err").string());
  const bool listening = agent_listening(ready);
  ASSERT_TRUE(listening) << "the agent needs a mount namespace (unshare --mount) and a tmpfs mount in it: "
                         << velmora::testing::read_file(dir_ / "agent.err");
  EXPECT_EQ(run_coro(io_, ipc_get_options_async(), kUntilDone), local);
  EXPECT_TRUE(config::Config2::get().options.empty());
  EXPECT_FALSE(fs::exists(options_file()));
}

// The sync message carries the store's records themselves: what `Config::get` and `Config2::get` give goes out and
// comes back equal, so applying it changes nothing, and a changed member read from the wire reaches the store.
TEST_F(StoreChannelTest, SyncConfigCarriesTheStoresLiveRecords) {
  config::Config::set_id("123456789");
  config::Config::set_unlock_pin("24\"68");
  config::Config::set_socks(Socks5Server{"127.0.0.1:1080", "user", "secret"});
  config::Config::set_options({{"allow-websocket", "Y"}});
  const std::string text =
      write_data(Data(data::SyncConfig{SyncConfigPair{config::Config::get(), config::Config2::get()}}));

  auto python = velmora::testing::run_python(
      "import json, sys\n"
      "c = json.loads(sys.stdin.read())['c']\n"
      "print(c[0]['id'], c[1]['unlock_pin'], c[1]['socks']['proxy'], c[1]['options']['allow-websocket'])\n",
      {}, text);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "123456789 24\"68 127.0.0.1:1080 Y\n");

  auto read = read_data(text);
  ASSERT_TRUE(read) << read.error().message;
  auto pair = std::get<data::SyncConfig>(*read).value;
  ASSERT_TRUE(pair);
  EXPECT_FALSE(config::Config::set(pair->config));
  EXPECT_FALSE(config::Config2::set(pair->config2));

  pair->config2.options["allow-websocket"] = "N";
  EXPECT_TRUE(config::Config2::set(pair->config2));
  EXPECT_EQ(config::Config::get_option("allow-websocket"), "N");
  EXPECT_EQ(config::Config::get_socks(), pair->config2.socks);
}

}  // namespace
}  // namespace service::ipc
