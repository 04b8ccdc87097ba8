#include "tarnwick/core/cli.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarnwick::core {
namespace {

// Every option finds its help text: a key shown in place of a text means a name and a table row disagree.
TEST(CliCommand, EveryOptionHasItsHelpTextAndUniqueNames) {
  const Command command = Cli::command("en-US");
  ASSERT_EQ(command.options.size(), 15u + 69u);
  std::set<std::string> longs;
  std::set<char> shorts;
  for (const OptionSpec& option : command.options) {
    SCOPED_TRACE(option.id);
    EXPECT_FALSE(option.help.starts_with("core_cli.")) << option.help;
    EXPECT_TRUE(longs.insert(option.long_name).second);
    if (option.short_name != 0) {
      EXPECT_TRUE(shorts.insert(option.short_name).second);
    }
  }
  EXPECT_EQ(shorts, (std::set<char>{'w', 'c', 'i', 'd', 'p', 'e', 'n', 'l', 'm', 'u', 'r'}));
}

TEST(CliCommand, BlankingTouchesOnlySecretValues) {
  std::string program = "tarnwick-core", a = "--network-secret=abc", b = "--credential", c = "key", d = "-wtoken",
              e = "--network-name", f = "net";
  std::vector<char*> argv = {program.data(), a.data(), b.data(), c.data(), d.data(), e.data(), f.data()};
  std::vector<std::string> args(argv.begin(), argv.end());
  auto parsed = Cli::parse(args, "en-US");
  ASSERT_TRUE(parsed);
  blank_secret_arguments(parsed->second, static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(a, "--network-secret=***");
  EXPECT_EQ(b, "--credential");
  EXPECT_EQ(c, "***");
  EXPECT_EQ(d, "-w*****");
  EXPECT_EQ(f, "net");
  EXPECT_EQ(parsed->first.network_options.credential, "key");
}

}  // namespace
}  // namespace tarnwick::core
