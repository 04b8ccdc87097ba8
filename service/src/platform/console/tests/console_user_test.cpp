// The account-name rules, the console user's name and the allowed-account check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "service/platform_console/console_user.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::platform_console {
namespace {

using console_session::ConsoleError;
using console_session::ConsoleErrorKind;
using console_session::ConsoleOwner;
using console_session::FakeConsoleSession;

TEST(AccountNameRules, AcceptAndRefuse) {
  struct Case {
    std::string name;
    bool passes;
  };
  const Case cases[] = {
      {"alice", true},
      {"Loginwindow", true},  // only the exact lower-case form is reserved
      {"zoë", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"loginwindow", false},
      {"root", false},
      {"ROOT", false},
      {"rOoT", false},
      {"System", false},
      {"alice ", false},
      {" alice", false},
      {"alice\u00a0", false},  // Unicode white space at the end
      {"al\tice", false},
      {"al\nice", false},
      {"al\x7f" "ice", false},
      {"al\u0085ice", false},  // C1 control
      {"a@b", false},
      {"a/b", false},
      {"a;b", false},
      {"a\\b", false},
      {"a\xff", false},
  };
  for (const auto& c : cases) {
    auto result = validate_account_name(c.name);
    EXPECT_EQ(result.has_value(), c.passes) << c.name;
    if (result) {
      EXPECT_EQ(*result, c.name);
    }
  }
}

TEST(ConsoleUserName, LoginWindowRootAndFailures) {
  FakeConsoleSession session;
  struct Case {
    velmora::Result<ConsoleOwner, ConsoleError> owner;
    std::optional<std::optional<std::string>> expected;  // none: a failure
  };
  const std::optional<std::string> nobody;
  Case cases[] = {
      {ConsoleOwner{501, "alice"}, std::optional<std::string>("alice")},
      {ConsoleOwner{0, "loginwindow"}, nobody},
      {ConsoleOwner{88, "loginwindow"}, nobody},
      {ConsoleOwner{0, "root"}, nobody},
      {ConsoleOwner{0, "toor"}, nobody},  // uid 0 under another name is still nobody
      {ConsoleOwner{5, "root"}, std::nullopt},  // root with another uid is an invalid name
      {ConsoleOwner{501, "bad\xff"}, std::nullopt},
      {ConsoleOwner{501, std::string(1024, 'a')}, std::nullopt},
      {ConsoleOwner{501, "a@b"}, std::nullopt},
      {velmora::err(ConsoleError{ConsoleErrorKind::NoAccount, "x"}), std::nullopt},
      {velmora::err(ConsoleError{ConsoleErrorKind::NoConsole, "x"}), std::nullopt},
  };
  for (auto& c : cases) {
    session.set(c.owner);
    auto got = console_user_name(session);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (c.owner ? c.owner->name : "error");
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(ConsoleUserName, LinuxSessionReadsTheConsoleOwner) {
  velmora::testing::TempDir root("console-user");
  velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(root.path()));
  console_session::LinuxConsoleSession session;
  EXPECT_FALSE(session.console_owner()) << "no console device yet";
  std::filesystem::create_directories(root / "dev");
  ASSERT_EQ(::mkfifo((root / "dev/console").c_str(), 0600), 0);
  auto owner = session.console_owner();
  velmora::paths::PlatformPaths::set_current(nullptr);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->uid, ::getuid());
  EXPECT_FALSE(owner->name.empty());
}

TEST(AllowedAccount, ListAndConsole) {
  const std::vector<std::string> allowed = {" bob", "alice", "Carol"};
  struct Case {
    std::string requested;
    std::optional<std::string> console;
    std::optional<AccountFailure> failure;
  };
  const Case cases[] = {
      {"alice", std::nullopt, std::nullopt},  // the login window: any listed name
      {"alice", "alice", std::nullopt},
      {"alice", "carol", AccountFailure::NotConsoleUser},
      {"alice", "a@b", AccountFailure::InvalidAccountName},
      {"carol", std::nullopt, AccountFailure::NotAllowedAccount},  // byte for byte
      {"bob", std::nullopt, AccountFailure::NotAllowedAccount},    // the invalid entry never matches
      {" bob", std::nullopt, AccountFailure::InvalidAccountName},
      {"root", std::nullopt, AccountFailure::InvalidAccountName},
  };
  for (const auto& c : cases) {
    auto got = console_user_is_allowed_account(c.requested, allowed, c.console);
    if (c.failure) {
      ASSERT_FALSE(got) << c.requested;
      EXPECT_EQ(got.error(), *c.failure) << c.requested;
    } else {
      ASSERT_TRUE(got) << c.requested;
      EXPECT_EQ(*got, c.requested);
    }
  }
  EXPECT_EQ(console_user_is_allowed_account("alice", {}, std::nullopt).error(), AccountFailure::NotAllowedAccount);
}

}  // namespace
}  // namespace service::platform_console
