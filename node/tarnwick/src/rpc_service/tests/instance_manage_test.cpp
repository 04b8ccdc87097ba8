// The management requests on instances, and the configuration files they write (read back by Python's tomllib).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/rpc_service/instance_manage.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::rpc_service {
namespace {

using velmora::testing::run_coro;
const velmora::testing::RunOptions kStop{.after_done = velmora::testing::AfterDone::Stop};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConfigFile, WrittenWholeWithMode0600AndAFailedWriteKeepsTheOldFile) {
  velmora::testing::TempDir dir;
  const auto path = dir / "x.toml";
  ASSERT_TRUE(write_config_file(path, "instance_name = \"one\"\n"));
  ASSERT_TRUE(write_config_file(path, "instance_name = \"two\"\n[flags]\nmtu = 1300\n"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto py = velmora::testing::run_python(
      "import sys, tomllib\nv = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "assert v == {'instance_name': 'two', 'flags': {'mtu': 1300}}, v\n",
      {path.string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  // A path whose directory is missing cannot be written; nothing else changes.
  auto failed = write_config_file(dir / "missing" / "y.toml", "x = 1\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(path), "instance_name = \"two\"\n[flags]\nmtu = 1300\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A link put in the directory beforehand under a name that can be foreseen (the path, ".tmp-" and the process id)
// is neither followed nor removed: the file it points to keeps its content.
TEST(ConfigFile, ALinkPlacedAtAForeseeableTemporaryNameIsNotFollowed) {
  velmora::testing::TempDir dir;
  const auto path = dir / "x.toml";
  const auto victim = dir / "victim";
  std::ofstream(victim) << "keep me\n";
  const auto planted = dir / ("x.toml.tmp-" + std::to_string(::getpid()));
  std::filesystem::create_symlink(victim, planted);
  ASSERT_TRUE(write_config_file(path, "instance_name = \"one\"\n"));
  ASSERT_TRUE(write_config_file(path, "instance_name = \"two\"\n"));
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_EQ(read_file(path), "instance_name = \"two\"\n");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(InstanceManage, OnlyUserAndWebhookSourcesSetTheOriginMark) {
  struct Case {
    int source;
    std::optional<bool> mark;
  };
  // A number outside the enumeration arrives unchanged from the wire and asks for nothing, like Unspecified.
  const std::vector<Case> cases = {{0, std::nullopt}, {1, false}, {2, true}, {3, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(origin_mark_of_source(c.source), c.mark) << c.source;
}

::api::manage::NetworkConfig standalone(const std::string& name) {
  ::api::manage::NetworkConfig c;
  c.set_networking_method(::api::manage::Standalone);
  c.set_network_name(name);
  c.set_network_secret("secret-of-" + name);
  return c;
}

TEST(InstanceManage, RunKeepsReplacesRetainsAndWritesTheFile) {
  velmora::testing::TempDir dir;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  InstanceManageService service(manager, io.get_executor());

  EXPECT_EQ(run_coro(io, service.run_network_instance(std::nullopt, nullptr, false, std::nullopt), kStop).error().message(),
            "config is required");
  auto cfg = standalone("n1");
  cfg.set_instance_id("6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a");
  auto id = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
  ASSERT_TRUE(id) << id.error().message();
  const auto file = dir / "6fa5b2c1-8c0d-4a6e-9a77-2d1b0f3e4c5a.toml";
  auto py = velmora::testing::run_python(
      "import sys, os, stat, tomllib\nv = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "assert v['instance_name'] == 'n1', v\n"
      "assert v['network_identity']['network_name'] == 'n1', v\n"
      "assert stat.S_IMODE(os.stat(sys.argv[1]).st_mode) == 0o600\n",
      {file.string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(manager->instance_map_get(*id)->config_origin().path, file);

  // The same id again without overwrite: kept as it is; with overwrite: replaced with the new configuration.
  auto other = standalone("n2");
  auto kept = run_coro(io, service.run_network_instance(*id, &other, false, std::nullopt), kStop);
  ASSERT_TRUE(kept);
  EXPECT_EQ(manager->instance_map_get(*id)->config()->get_inst_name(), "n1");
  auto replaced = run_coro(io, service.run_network_instance(*id, &other, true, std::nullopt), kStop);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(manager->instance_map_get(*id)->config()->get_inst_name(), "n2");
  EXPECT_NE(read_file(file).find("n2"), std::string::npos);

  auto infos = run_coro(io, service.collect_network_info({}), kStop);
  EXPECT_LE(infos.size(), 1u);
  auto left = run_coro(io, service.retain_network_instance({}), kStop);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(manager->list_instance_ids().empty());
}

// A configuration file in the directory may be a link to a file kept elsewhere (a start reads the directory through
// links): the run and the replacement write the file it names, the link stays a link, and no temporary file is left.
TEST(InstanceManage, AConfigurationFileThatIsALinkIsWrittenThroughIt) {
  velmora::testing::TempDir dir;
  std::filesystem::create_directory(dir / "configs");
  std::filesystem::create_directory(dir / "kept");
  const std::string id_text = "3c9e7f10-2b4d-4e8a-b1c6-5d7f9a0e2b41";
  const auto link = dir / "configs" / (id_text + ".toml");
  std::ofstream(dir / "kept" / "net.toml") << "instance_name = \"old\"\n";
  std::filesystem::create_symlink("../kept/net.toml", link);
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir / "configs");
  InstanceManageService service(manager, io.get_executor());
  const auto check = [&](const std::string& name) {
    auto py = velmora::testing::run_python(
        "import sys, os, tomllib\n"
        "link, kept, name = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "assert os.path.islink(link) and os.readlink(link) == '../kept/net.toml', os.lstat(link)\n"
        "v = tomllib.load(open(kept, 'rb'))\n"
        "assert v['instance_name'] == name, v\n"
        "assert v['network_identity']['network_name'] == name, v\n"
        "for d in (os.path.dirname(link), os.path.dirname(kept)):\n"
        "    assert len(os.listdir(d)) == 1, os.listdir(d)\n",
        {link.string(), (dir / "kept" / "net.toml").string(), name});
    EXPECT_EQ(py.exit_code, 0) << name << ": " << py.err;
  };
  auto cfg = standalone("n1");
  cfg.set_instance_id(id_text);
  auto id = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
  ASSERT_TRUE(id) << id.error().message();
  check("n1");
  auto other = standalone("n2");
  auto replaced = run_coro(io, service.run_network_instance(*id, &other, true, std::nullopt), kStop);
  ASSERT_TRUE(replaced) << replaced.error().message();
  check("n2");
  EXPECT_EQ(manager->instance_map_get(*id)->config_origin().path, link);
  EXPECT_FALSE(manager->instance_map_get(*id)->config_origin().permission.read_only());
  manager->delete_instances_by_id({*id});
}

TEST(InstanceManage, AReadOnlyFileRefusesTheReplacement) {
  velmora::testing::TempDir dir;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  InstanceManageService service(manager, io.get_executor());
  auto cfg = standalone("n1");
  auto id = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop).value();
  const auto file = dir / (common::to_string(id) + ".toml");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  auto refused = run_coro(io, service.run_network_instance(id, &cfg, true, std::nullopt), kStop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "config file " + file.string() + " is read-only, cannot be overwritten");
  EXPECT_TRUE(manager->instance_map_get(id));
  manager->delete_instances_by_id({id});
}

TEST(InstanceManage, AnUnwritableFileMakesTheInstanceReadOnlyAndTheStartIsPrinted) {
  velmora::testing::TempDir dir;
  velmora::log::ScopedLogCapture capture;
  boost::asio::io_context io;
  // (Tests run as root, who may write any file: a directory that does not exist is what cannot be written.)
  auto manager = instance_manager::NetworkInstanceManager::create(dir / "missing");
  InstanceManageService service(manager, io.get_executor());
  auto cfg = standalone("n1");
  testing::internal::CaptureStdout();
  auto id = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error().message();
  const std::string id_text = common::to_string(*id);
  EXPECT_EQ(out, "instance " + id_text + " started\n");
  const auto file = dir / "missing" / (id_text + ".toml");
  EXPECT_EQ(capture.count(velmora::log::Level::Warn,
                          "failed to write config file " + file.string() + ": No such file or directory"),
            1u);
  auto inst = manager->instance_map_get(*id);
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->config_origin().permission.read_only());
  EXPECT_EQ(inst->config_origin().path, file);
  inst.reset();
  auto refused = run_coro(io, service.run_network_instance(*id, &cfg, true, std::nullopt), kStop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "instance " + id_text + " is read-only, cannot be overwritten");
  EXPECT_TRUE(manager->instance_map_get(*id));
  manager->delete_instances_by_id({*id});
}

TEST(InstanceManage, AReplacementTakesItsMarkFromTheSourceOrKeepsTheOldOne) {
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create();
  InstanceManageService service(manager, io.get_executor());
  auto cfg = standalone("n1");
  auto id = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, true), kStop).value();
  struct Step {
    std::optional<bool> source;
    bool mark;
  };
  // Webhook on the new instance, then: not given keeps it, User clears it, not given keeps the cleared mark.
  const std::vector<Step> steps = {{std::nullopt, true}, {false, false}, {std::nullopt, false}, {true, true}};
  EXPECT_TRUE(manager->instance_map_get(id)->config()->get_origin_flag());
  for (const auto& step : steps) {
    auto replaced = run_coro(io, service.run_network_instance(id, &cfg, true, step.source), kStop);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(manager->instance_map_get(id)->config()->get_origin_flag(), step.mark);
  }
  manager->delete_instances_by_id({id});
}

TEST(InstanceManage, AnInstanceThatFailedIsReplacedWithoutOverwriteAndCollectFilters) {
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create();
  InstanceManageService service(manager, io.get_executor());
  auto failing =
      config::TomlConfigLoader::new_from_str("stun_servers = []\nlisteners = []\ntcp_whitelist = [\"x\"]\n").value();
  const auto id = failing->get_id();
  ASSERT_TRUE(manager->run_network_instance(failing, {}, io.get_executor()));
  for (int i = 0; i < 1000 && !manager->instance_error_message(id); ++i) {  // up to 10 s on a loaded machine
    run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10)), kStop);
  }
  ASSERT_TRUE(manager->instance_error_message(id));
  auto healthy = standalone("n2");
  auto other = run_coro(io, service.run_network_instance(std::nullopt, &healthy, false, std::nullopt), kStop).value();

  // Only the asked-for instance is reported; the failed one by its error alone.
  auto only_failed = run_coro(io, service.collect_network_info({id}), kStop);
  ASSERT_EQ(only_failed.size(), 1u);
  EXPECT_FALSE(only_failed[id].running());
  EXPECT_TRUE(only_failed[id].error_msg().starts_with("Invalid port number: x")) << only_failed[id].error_msg();

  auto replaced = run_coro(io, service.run_network_instance(id, &healthy, false, std::nullopt), kStop);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, id);
  EXPECT_EQ(manager->instance_map_get(id)->config()->get_inst_name(), "n2");
  EXPECT_FALSE(manager->instance_error_message(id));

  testing::internal::CaptureStdout();
  auto left = run_coro(io, service.retain_network_instance({other, common::Uuid{}}), kStop);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "instance [" + common::to_string(other) + "] retained\n");
  EXPECT_EQ(left, std::vector<common::Uuid>{other});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(run_coro(io, service.retain_network_instance({}), kStop).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "instance [] retained\n");
}

// A configuration that does not convert is refused with the conversion's text before anything happens: no instance
// is started or stopped, no file is written or changed, no line is printed.
TEST(InstanceManage, AConfigurationThatDoesNotConvertChangesNothing) {
  velmora::testing::TempDir dir;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  InstanceManageService service(manager, io.get_executor());
  auto good = standalone("good");
  const auto id = run_coro(io, service.run_network_instance(std::nullopt, &good, false, std::nullopt), kStop).value();
  const auto file = dir / (common::to_string(id) + ".toml");
  const std::string written = read_file(file);
  struct Case {
    std::string name;
    std::optional<common::Uuid> inst_id;
    std::function<void(::api::manage::NetworkConfig&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"listener of a new instance", std::nullopt,
       [](auto& c) { c.add_listener_urls("not a url"); }, "failed to parse listener uri: not a url"},
      {"instance id of a new instance", std::nullopt,
       [](auto& c) { c.set_instance_id("6fa5b2c1"); }, "failed to parse instance id: Some(\"6fa5b2c1\")"},
      {"route of the running instance, overwrite", id,
       [](auto& c) {
         c.set_enable_manual_routes(true);
         c.add_routes("10.0.0.1/8");
       },
       "failed to parse route: 10.0.0.1/8"},
  };
  for (const auto& c : cases) {
    auto bad = standalone("bad");
    c.spoil(bad);
    testing::internal::CaptureStdout();
    auto refused = run_coro(io, service.run_network_instance(c.inst_id, &bad, true, std::nullopt), kStop);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    EXPECT_EQ(manager->list_instance_ids(), std::vector<common::Uuid>{id}) << c.name;
    EXPECT_TRUE(manager->instance_map_get(id)->is_running()) << c.name;
    EXPECT_EQ(manager->instance_map_get(id)->config()->get_inst_name(), "good") << c.name;
    EXPECT_EQ(read_file(file), written) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
  }
  manager->delete_instances_by_id({id});
}

// Two runs for the same new id at once while the first's pre-run hook waits: the second waits for its turn, then
// finds the first's instance running and, without overwrite, answers its id and changes nothing. One instance
// starts (one started line), and it and its file hold the first's configuration.
TEST(InstanceManage, TwoRunsForOneNewIdAtOnceStartOneInstance) {
  velmora::testing::TempDir dir;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  using Hook = velmora::Result<void, common::Error>;
  InstanceManageHooks hooks;
  int waiting = 0;
  hooks.pre_run = [&waiting](const config::ConfigLoader&) -> boost::asio::awaitable<Hook> {
    // The first run waits longer: the second would reach the manager first if it did not wait for its turn.
    const auto pause = std::chrono::milliseconds(waiting++ == 0 ? 200 : 50);
    co_await velmora::async::real_clock().sleep_for(pause);
    co_return Hook{};
  };
  InstanceManageService service(manager, io.get_executor(), hooks);
  const std::string id_text = "9d2c4b6a-1e3f-4a5b-8c7d-6e5f4a3b2c1d";
  const auto id = common::Uuid::parse(id_text).value();
  auto first = standalone("first");
  auto second = standalone("second");
  testing::internal::CaptureStdout();
  auto a = velmora::async::spawn(io, service.run_network_instance(id, &first, false, std::nullopt));
  auto b = velmora::async::spawn(io, service.run_network_instance(id, &second, false, std::nullopt));
  auto outcomes = run_coro(io, [](velmora::async::TaskHandle<velmora::Result<common::Uuid, common::Error>>& x,
                                  velmora::async::TaskHandle<velmora::Result<common::Uuid, common::Error>>& y)
                                   -> boost::asio::awaitable<std::pair<velmora::Result<common::Uuid, common::Error>,
                                                                       velmora::Result<common::Uuid, common::Error>>> {
    auto rx = co_await x.join();
    auto ry = co_await y.join();
    co_return std::pair(std::move(rx).value(), std::move(ry).value());
  }(a, b), kStop);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "instance " + id_text + " started\n");
  ASSERT_TRUE(outcomes.first) << outcomes.first.error().message();
  EXPECT_EQ(*outcomes.first, id);
  ASSERT_TRUE(outcomes.second) << outcomes.second.error().message();
  EXPECT_EQ(*outcomes.second, id);
  EXPECT_EQ(waiting, 1);  // the second found the instance running: no hook of its own
  EXPECT_EQ(manager->list_instance_ids(), std::vector<common::Uuid>{id});
  EXPECT_EQ(manager->instance_map_get(id)->config()->get_inst_name(), "first");
  EXPECT_NE(read_file(dir / (id_text + ".toml")).find("\"first\""), std::string::npos);
  manager->delete_instances_by_id({id});
}

// Two replacements of one running instance at once (two management clients, no hooks): each is answered success,
// and the configuration file, read back by Python's tomllib, names the configuration that runs. The run that lost
// the race used to fail with "instance {} already exists" after it had written its configuration over the file of
// the instance that won, so that a restart would have loaded a configuration that no request had started.
TEST(InstanceManage, TwoReplacementsAtOnceLeaveTheFileOfTheInstanceThatRuns) {
  velmora::testing::TempDir dir;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  InstanceManageService service(manager, io.get_executor());
  auto cfg = standalone("n0");
  auto started = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
  ASSERT_TRUE(started) << started.error().message();
  const auto id = *started;
  const auto file = dir / (common::to_string(id) + ".toml");
  using RunResult = velmora::Result<common::Uuid, common::Error>;
  for (int round = 0; round < 3; ++round) {
    auto first = standalone("a" + std::to_string(round));
    auto second = standalone("b" + std::to_string(round));
    auto a = velmora::async::spawn(io, service.run_network_instance(id, &first, true, std::nullopt));
    auto b = velmora::async::spawn(io, service.run_network_instance(id, &second, true, std::nullopt));
    auto outcomes = run_coro(io, [](velmora::async::TaskHandle<RunResult>& x, velmora::async::TaskHandle<RunResult>& y)
                                     -> boost::asio::awaitable<std::pair<RunResult, RunResult>> {
      auto rx = co_await x.join();
      auto ry = co_await y.join();
      co_return std::pair(std::move(rx).value(), std::move(ry).value());
    }(a, b), kStop);
    EXPECT_TRUE(outcomes.first) << round << ": " << outcomes.first.error().message();
    EXPECT_TRUE(outcomes.second) << round << ": " << outcomes.second.error().message();
    auto running = manager->instance_map_get(id);
    ASSERT_TRUE(running) << round;
    const auto name = running->config()->get_inst_name();
    running.reset();
    auto py = velmora::testing::run_python(
        "import sys, tomllib\nv = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "assert v['instance_name'] == sys.argv[2], (v['instance_name'], sys.argv[2])\n",
        {file.string(), name});
    EXPECT_EQ(py.exit_code, 0) << round << ": " << py.err;
  }
  manager->delete_instances_by_id({id});
}

// A delete and a replacement of one instance at once, in both orders: whichever comes second, an instance left
// running has its configuration file, holding its configuration (read back by Python's tomllib), and an instance
// gone has none. The delete used to remove the file after the replacement had written it for the new instance.
TEST(InstanceManage, ADeleteAndAReplacementAtOnceLeaveARunningInstanceItsFile) {
  velmora::testing::TempDir dir;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  InstanceManageService service(manager, io.get_executor());
  using RunResult = velmora::Result<common::Uuid, common::Error>;
  for (const bool delete_first : {true, false, true, false}) {
    auto cfg = standalone("old");
    auto started = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
    ASSERT_TRUE(started) << started.error().message();
    const auto id = *started;
    const auto file = dir / (common::to_string(id) + ".toml");
    auto replacement = standalone("new");
    std::optional<velmora::async::TaskHandle<std::vector<common::Uuid>>> deleting;
    if (delete_first) deleting = velmora::async::spawn(io, service.delete_network_instance({id}));
    auto running = velmora::async::spawn(io, service.run_network_instance(id, &replacement, true, std::nullopt));
    if (!delete_first) deleting = velmora::async::spawn(io, service.delete_network_instance({id}));
    testing::internal::CaptureStdout();
    auto ran = run_coro(io, [](velmora::async::TaskHandle<RunResult>& r,
                               velmora::async::TaskHandle<std::vector<common::Uuid>>& d) -> boost::asio::awaitable<RunResult> {
      auto run_outcome = co_await r.join();
      (void)co_await d.join();
      co_return std::move(run_outcome).value();
    }(running, *deleting), kStop);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ran) << delete_first << ": " << ran.error().message();
    if (auto left = manager->instance_map_get(id)) {
      const auto name = left->config()->get_inst_name();
      left.reset();
      auto py = velmora::testing::run_python(
          "import sys, tomllib\nv = tomllib.load(open(sys.argv[1], 'rb'))\n"
          "assert v['instance_name'] == sys.argv[2], (v['instance_name'], sys.argv[2])\n",
          {file.string(), name});
      EXPECT_EQ(py.exit_code, 0) << delete_first << ": " << py.err;
      manager->delete_instances_by_id({id});
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << delete_first;
    }
    std::filesystem::remove(file);
  }
}

// The failure paths of a replacement: a configuration file gone from the disk counts as read-only; a failing pre-run
// hook leaves the old instance removed and the new file written; a failing post-run hook only warns.
TEST(InstanceManage, AReplacementFailsOnAGoneFileAndAroundItsHooks) {
  velmora::testing::TempDir dir;
  velmora::log::ScopedLogCapture capture;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  using Hook = velmora::Result<void, common::Error>;
  bool refuse_pre_run = false;
  InstanceManageHooks hooks;
  hooks.pre_run = [&refuse_pre_run](const config::ConfigLoader&) -> boost::asio::awaitable<Hook> {
    if (refuse_pre_run) co_return velmora::err(common::Error::from_text("not now"));
    co_return Hook{};
  };
  hooks.post_run = [](const common::Uuid&) -> boost::asio::awaitable<Hook> {
    co_return velmora::err(common::Error::from_text("too late"));
  };
  InstanceManageService service(manager, io.get_executor(), hooks);
  auto cfg = standalone("n1");
  auto started = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
  ASSERT_TRUE(started) << started.error().message();
  const auto id = *started;
  EXPECT_EQ(capture.count(velmora::log::Level::Warn, "post-run hook failed: too late"), 1u);
  const auto file = dir / (common::to_string(id) + ".toml");

  std::filesystem::remove(file);
  auto other = standalone("n2");
  auto refused = run_coro(io, service.run_network_instance(id, &other, true, std::nullopt), kStop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "config file " + file.string() + " is read-only, cannot be overwritten");
  ASSERT_TRUE(manager->instance_map_get(id));
  EXPECT_EQ(manager->instance_map_get(id)->config()->get_inst_name(), "n1");

  std::ofstream(file) << "instance_name = \"n1\"\n";
  refuse_pre_run = true;
  testing::internal::CaptureStdout();
  auto failed = run_coro(io, service.run_network_instance(id, &other, true, std::nullopt), kStop);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pre-run hook failed: not now");
  EXPECT_FALSE(manager->instance_map_get(id));
  EXPECT_NE(read_file(file).find("n2"), std::string::npos);
}

// A delete spares NO_DELETE instances (they stay among the ids left), hands the post-remove hook every id it was
// asked for once, after the instances are gone but before their files are, and only warns when that hook fails.
TEST(InstanceManage, DeleteSparesNoDeleteInstancesAndCallsThePostRemoveHook) {
  velmora::testing::TempDir dir;
  velmora::log::ScopedLogCapture capture;
  boost::asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create(dir.path());
  using Hook = velmora::Result<void, common::Error>;
  std::vector<common::Uuid> handed;
  std::vector<common::Uuid> running_in_hook;
  bool file_in_hook = false;
  std::filesystem::path own_file;
  InstanceManageHooks hooks;
  hooks.post_remove = [&](const std::vector<common::Uuid>& ids) -> boost::asio::awaitable<Hook> {
    handed = ids;
    running_in_hook = manager->list_instance_ids();
    file_in_hook = std::filesystem::exists(own_file);
    co_return velmora::err(common::Error::from_text("not kept"));
  };
  InstanceManageService service(manager, io.get_executor(), hooks);
  auto cfg = standalone("own");
  auto own = run_coro(io, service.run_network_instance(std::nullopt, &cfg, false, std::nullopt), kStop);
  ASSERT_TRUE(own) << own.error().message();
  own_file = dir / (common::to_string(*own) + ".toml");
  ASSERT_TRUE(std::filesystem::exists(own_file));
  // An instance of a file the node must not remove, as a start loads it from outside its directory.
  const auto foreign_file = dir / "foreign.toml";
  std::ofstream(foreign_file) << "instance_name = \"foreign\"\n";
  auto foreign_cfg = config::TomlConfigLoader::new_from_str("instance_name = \"foreign\"\n");
  ASSERT_TRUE(foreign_cfg);
  launcher::ConfigOrigin protected_origin{foreign_file, {launcher::ConfigPermission::kNoDelete}};
  auto foreign = manager->run_network_instance(*foreign_cfg, protected_origin, io.get_executor());
  ASSERT_TRUE(foreign) << foreign.error().message();
  const auto unknown = common::Uuid::parse("5e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b");
  ASSERT_TRUE(unknown);

  testing::internal::CaptureStdout();
  auto left = run_coro(io, service.delete_network_instance({*own, *foreign, *own, *unknown}), kStop);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "instance [" + common::to_string(*foreign) + "] retained\n");
  EXPECT_EQ(left, std::vector<common::Uuid>{*foreign});
  EXPECT_EQ(manager->list_instance_ids(), std::vector<common::Uuid>{*foreign});
  std::vector<common::Uuid> asked{*own, *foreign, *unknown};
  std::sort(asked.begin(), asked.end());
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, asked);
  EXPECT_EQ(running_in_hook, std::vector<common::Uuid>{*foreign});
  EXPECT_TRUE(file_in_hook);
  EXPECT_EQ(capture.count(velmora::log::Level::Warn, "post-remove hook failed: not kept"), 1u);
  EXPECT_FALSE(std::filesystem::exists(own_file));
  EXPECT_EQ(read_file(foreign_file), "instance_name = \"foreign\"\n");
  run_coro(io, service.retain_network_instance({}), kStop);
}

}  // namespace
}  // namespace tarnwick::rpc_service
