#include "tarnwick/lib/help_texts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tarnwick::lib {
namespace {

TEST(HelpTexts, LocalesAndTheirFallbacks) {
  const std::optional<std::string_view> english = "Run in daemon mode";
  const std::optional<std::string_view> chinese = "\u4ee5\u5b88\u62a4\u8fdb\u7a0b\u6a21\u5f0f\u8fd0\u884c";
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"zh-CN", chinese},       {"zh-CN-x-mac", chinese}, {"zh-CN-x-x", chinese}, {"zh-CN-foo", chinese},
      {"en", english},          {"en-US", english},       {"", english},         {"zh-Hans-CN", english},
      {"zh-Hant-TW", english},  {"zh", english},          {"fr-FR", english},    {"-", english},
      {"x-x-x", english},
  };
  for (const auto& [locale, expected] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(lookup_help_text(locale, "core_cli.daemon"), expected);
  }
}

TEST(HelpTexts, BothColumnsHoldTheSameKeys) {
  const auto en = help_text_keys("en");
  EXPECT_EQ(en.size(), 86u);
  EXPECT_EQ(help_text_keys("zh-CN"), en);
  EXPECT_TRUE(help_text_keys("zh").empty());
  for (std::string_view key : en) {
    SCOPED_TRACE(key);
    EXPECT_NE(lookup_help_text("zh-CN", key), lookup_help_text("en", key));
  }
}

TEST(HelpTexts, MissingKeyShowsTheKey) {
  EXPECT_EQ(lookup_help_text("en-US", "core_cli.no_such_option"), std::nullopt);
  EXPECT_EQ(help_text_or_key("en-US", "core_cli.no_such_option"), "core_cli.no_such_option");
  EXPECT_EQ(help_text_or_key("en-US", "core_app.panic_backtrace_save"), "backtrace saved to tarnwick-panic.log");
}

TEST(HelpTexts, MultiLineTextsKeepTheirBreaks) {
  const auto text = lookup_help_text("en", "core_cli.listeners");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("listeners to accept connections, allow format:\nport number: <11010>."));
  EXPECT_NE(text->find("faketcp\\n\nproto & port pair"), std::string_view::npos);
  EXPECT_TRUE(text->ends_with("can occur multiple times.\n"));
}

TEST(HelpTexts, LocaleFromEnvironmentValues) {
  struct Case {
    std::optional<std::string_view> language, lc_all, lc_messages, lang;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en-US"},
      {std::nullopt, std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh-CN"},
      {std::nullopt, "C", std::nullopt, "zh_CN.UTF-8", "en-US"},
      {std::nullopt, "POSIX", std::nullopt, std::nullopt, "en-US"},
      {std::nullopt, "C.UTF-8", std::nullopt, std::nullopt, "en-US"},
      {"zh_CN:en_US", "de_DE.UTF-8", std::nullopt, std::nullopt, "zh-CN"},
      {"", "", "fr_FR@euro", "de_DE", "fr-FR"},
      {std::nullopt, std::nullopt, std::nullopt, "", "en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(help_locale_from(c.language, c.lc_all, c.lc_messages, c.lang), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::lib
