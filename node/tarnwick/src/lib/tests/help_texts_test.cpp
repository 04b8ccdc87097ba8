#include "tarnwick/lib/help_texts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::lib {
namespace {

TEST(HelpTexts, LocalesFallBackToEnglish) {
  // zh-CN has no column of its own yet, so every tag ends in the English text.
  for (const char* locale : {"en", "en-US", "", "zh-Hans-CN", "fr-FR", "zh-CN-x-mac", "zh-CN", "-", "x-x-x"}) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(lookup_help_text(locale, "core_cli.daemon"), std::optional<std::string_view>("Run in daemon mode"));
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
