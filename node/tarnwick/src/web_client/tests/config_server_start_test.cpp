#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tarnwick/web_client/config_server_start.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::web_client {
namespace {

TEST(ConfigServer, AddressesAndTokens) {
  const struct {
    const char* value;
    const char* client_url;  // or the error's message
    const char* token;
  } cases[] = {
      {"alice", "udp://cfg.test:22020", "alice"},
      {"tcp://10.0.0.5:22020/alice/ignored", "tcp://10.0.0.5:22020", "alice"},
      {"tcp://10.0.0.5:22020/a%20b", "tcp://10.0.0.5:22020", "a b"},
      {"a b", "udp://cfg.test:22020", "a b"},
      {"https://cfg.example.org/team", "https://cfg.example.org/", "team"},
      {"tcp://10.0.0.5:22020", nullptr, "empty token"},
      {"tcp://10.0.0.5:22020/", nullptr, "empty token"},
      {"ws://10.0.0.5/alice", nullptr, "unsupported config server scheme: ws"},
      {"wss://10.0.0.5/alice", nullptr, "unsupported config server scheme: wss"},
      {"word:other", nullptr, "unsupported config server scheme: word"},
      {"tcp://10.0.0.5:22020/%ff", nullptr, "failed to decode config server token"},
  };
  for (const auto& c : cases) {
    auto target = parse_config_server(c.value, "cfg.test");
    if (c.client_url == nullptr) {
      ASSERT_FALSE(target) << c.value;
      EXPECT_EQ(target.error().message(), c.token) << c.value;
      continue;
    }
    ASSERT_TRUE(target) << c.value << ": " << target.error().debug_text();
    EXPECT_EQ(target->client_url.as_str(), c.client_url) << c.value;
    EXPECT_EQ(target->token, c.token) << c.value;
  }
}

TEST(ConfigServer, OsReleaseAgainstPythonsReader) {
  velmora::testing::TempDir root;
  std::filesystem::create_directories(root / "usr" / "lib");
  const std::string text =
      "# a comment\n NAME = \"Velmora Linux\" \nID=velmix\nVERSION_ID='3.1'\nVERSION=\"3.1 (x)\"\n"
      "NAME=\"Velmora Linux\"\nnot a pair\nEMPTY=\n";
  std::ofstream(root / "usr" / "lib" / "os-release") << text;
  const auto info = collect_device_os_info(root.path());
  EXPECT_EQ(info.os_type, "linux");
  EXPECT_EQ(info.version, "3.1");
  EXPECT_EQ(info.distribution, "Velmora Linux");
  // Python's own reader of the same file (which knows the format's quoting rules) agrees on the values used.
  auto python = velmora::testing::run_python(
      "import platform, sys\n"
      "platform._os_release_candidates = (sys.argv[1],)\n"
      "platform._os_release_cache = None\n"
      "r = platform.freedesktop_os_release()\n"
      "print(r.get('VERSION_ID'), r.get('NAME'), r.get('ID'), sep='|')\n",
      {(root / "usr" / "lib" / "os-release").string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const auto values = parse_os_release(text);
  EXPECT_EQ(python.out, values.at("VERSION_ID") + "|" + values.at("NAME") + "|" + values.at("ID") + "\n");

  std::ofstream(root / "usr" / "lib" / "os-release", std::ios::trunc) << "NAME=\"\"\nID=debian\n";
  const auto debian = collect_device_os_info(root.path());
  EXPECT_EQ(debian.distribution, "Debian");
  EXPECT_FALSE(debian.version.empty());  // the kernel release from uname -r
  std::filesystem::remove(root / "usr" / "lib" / "os-release");
  EXPECT_EQ(collect_device_os_info(root.path()).distribution, "Linux");
}

TEST(ConfigServer, CommandOutputAndFallbacks) {
  EXPECT_EQ(command_output_text("printf", {"  x y \\n"}), std::optional<std::string>("x y"));
  EXPECT_EQ(command_output_text("printf", {"   "}), std::nullopt);
  EXPECT_EQ(command_output_text("false", {}), std::nullopt);
  EXPECT_EQ(command_output_text("printf", {"\\377"}), std::nullopt);
  EXPECT_EQ(command_output_text("/nonexistent/program", {}), std::nullopt);
  EXPECT_EQ(first_non_blank(std::nullopt, std::string(" "), std::string("c")), "c");
  EXPECT_EQ(first_non_blank(std::nullopt, std::nullopt, std::nullopt), "unknown");
}

// The node ignores SIGPIPE (tarnwick-core's main); a program it runs for the system's description starts with the
// default action again, as it would from a shell.
TEST(ConfigServer, CommandsRunWithTheDefaultPipeSignal) {
  auto* const previous = std::signal(SIGPIPE, SIG_IGN);
  const auto ignored = command_output_text("grep", {"^SigIgn:", "/proc/self/status"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(ignored);
  const auto mask = std::stoull(ignored->substr(ignored->find_first_of("0123456789abcdef")), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << *ignored;
}

TEST(ConfigServer, PreparationResolvesTheMachineIdFirst) {
  ConfigServerOptions options;
  options.config_server = "ws://nowhere/x";
  options.default_host = "cfg.test";
  auto failed = prepare_config_server_client(options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to resolve machine id for web client");
  velmora::testing::TempDir home;
  const std::string home_text = home.path().string();
  options.home = home_text.c_str();
  options.config_server = "bob";
  options.hostname = "";
  auto ready = prepare_config_server_client(options);
  ASSERT_TRUE(ready) << ready.error().debug_text();
  EXPECT_EQ(ready->target.token, "bob");
  EXPECT_EQ(ready->hostname, "");
  EXPECT_TRUE(std::filesystem::exists(home / "Library" / "Application Support" / "com.tarnwick" / "machine_id"));
  options.hostname.reset();
  EXPECT_EQ(prepare_config_server_client(options)->hostname, system_host_name());
}

}  // namespace
}  // namespace tarnwick::web_client
