// The set-password dialog's logic: the four rules per code point and the trimming as Python's str has them
// (upper(), lower(), strip(), lengths in UTF-16 units), the opening's tips and Remove, the errors of OK in their
// order, what reaches the core (trimmed), a refused store, and Remove.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/set_password_form.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

TEST(PasswordRules, PerCodePointAsPythonHasThem) {
  const std::vector<std::string> texts = {
      "abcdefgh", "ABCDEFGH1", "Abc1234", "Abc12345", "12345678",
      "\xD9\xA1\xD9\xA2\xD9\xA3" /* Arabic-Indic digits */,
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE5\xAD\x97" /* no letter case */,
      "\xC3\x9F" /* ß */, "\xC7\x85" /* ǅ title case */, "\xE1\xBA\x9E" /* ẞ */, "\xC4\xB0" /* İ */,
      "\xF0\x9D\x90\x80\xF0\x9D\x90\x9A" /* mathematical bold A a */,
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" /* 4 emoji: 8 units */,
      "\xC3\xA9\xC3\x89", "  Ab1  ", "\xE3\x80\x80x\xE3\x80\x80" /* ideographic spaces */, "\t\n x \r", ""};
  // The texts travel as JSON on stdin and the answers come back as one list per text. dump()
  // throws on invalid UTF-8, so each text has to be well formed.
  const auto result = velmora::testing::run_python(
      "import json,sys\n"
      "out=[]\n"
      "for t in json.load(sys.stdin):\n"
      "    up=any(c==c.upper() and c!=c.lower() for c in t)\n"
      "    lo=any(c==c.lower() and c!=c.upper() for c in t)\n"
      "    dg=any(c in '0123456789' for c in t)\n"
      "    n=len(t.encode('utf-16-le'))//2\n"
      "    out.append([dg, up, lo, n>=8, t.strip()])\n"
      "print(json.dumps(out))\n",
      {}, json(texts).dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json expected = json::parse(result.out);
  // Guards expected[i] below, which does no bounds check of its own on a const json.
  ASSERT_EQ(expected.size(), texts.size());
  const auto rules = passwordRules({});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    json got = json::array();
    // The order has to be the one Python writes: digit, uppercase, lowercase, length, then the
    // trimmed text.
    for (const auto& rule : rules) got.push_back(rule->validate(texts[i]));
    got.push_back(common::trim_typed_text(texts[i]));
    EXPECT_EQ(got, expected[i]) << json(texts[i]).dump();
  }
  EXPECT_EQ(passwordRuleName(PasswordRule::minCharacters), "length>=8");
}

struct PasswordCore {
  std::map<std::string, std::string> common;
  std::vector<std::string> stored;
  bool accept = true;
  SetPasswordForm::Deps deps() {
    SetPasswordForm::Deps d;
    d.getCommon = [this](const std::string& key) -> runtime::Task<std::string> { co_return common[key]; };
    d.maxEncryptLen = [] { return std::size_t{128}; };
    d.setPermanentPassword = [this](const std::string& password) -> runtime::Task<bool> {
      stored.push_back(password);
      co_return accept;
    };
    d.translate = [](const std::string& key) { return "<" + key + ">"; };
    return d;
  }
};

template <class T>
T finished(runtime::Task<T> task) {
  EXPECT_TRUE(task.is_ready());
  if constexpr (!std::is_void_v<T>) return task.result();
}

TEST(SetPasswordFormTest, TheOpeningsTipsAndWhoMayRemove) {
  struct Case {
    const char* local;
    const char* preset;
    bool localSet, presetSet;
    const char* tip;
  };
  // With both answers true only the local password counts: it takes precedence and presetSet stays
  // false. The last row shows that the comparison is exact, with TRUE and yes counting as not set.
  const Case cases[] = {
      {"true", "true", true, false, "<password-hidden-tip>"},
      {"false", "true", false, true, "<preset-password-in-use-tip>"},
      {"", "", false, false, ""},
      {"TRUE", "yes", false, false, ""},
  };
  for (const Case& c : cases) {
    PasswordCore core;
    core.common = {{"local-permanent-password-set", c.local}, {"permanent-password-set", c.preset}};
    SetPasswordForm form(core.deps());
    finished(form.open());
    EXPECT_EQ(form.localPasswordSet(), c.localSet) << c.local;
    EXPECT_EQ(form.presetPasswordSet(), c.presetSet) << c.preset;
    EXPECT_EQ(form.tipText(), c.tip);
    EXPECT_EQ(form.maxLength(), 128u);
  }
}

TEST(SetPasswordFormTest, OkChecksRulesThenTheConfirmationAndStoresTheTrimmedPassword) {
  PasswordCore core;
  SetPasswordForm form(core.deps());
  finished(form.open());
  EXPECT_FALSE(form.canSubmit());
  EXPECT_EQ(form.rulesPassed(), (std::vector<bool>{false, false, false, false})) << "every chip pink at first";
  EXPECT_FALSE(finished(form.submit())) << "nothing to submit";
  EXPECT_TRUE(core.stored.empty());

  form.setPassword("abcdefgh");
  EXPECT_TRUE(form.canSubmit());
  EXPECT_FALSE(finished(form.submit()));
  EXPECT_EQ(form.passwordError(), "<Prompt>: <digit>, <uppercase>");
  form.setPassword("Abc1234");
  EXPECT_EQ(form.passwordError(), "") << "typing clears the field's error";
  EXPECT_FALSE(finished(form.submit()));
  // The key is length>=8 and has a > of its own, so the brackets translate adds give <length>=8>.
  // At 7 characters Abc1234 fails this rule alone.
  EXPECT_EQ(form.passwordError(), "<Prompt>: <length>=8>");

  form.setPassword("  Abc12345 ");
  EXPECT_EQ(form.typedPassword.get(), "Abc12345");
  EXPECT_EQ(form.rulesPassed(), (std::vector<bool>{true, true, true, true}));
  form.setConfirmation("Abc12346");
  EXPECT_FALSE(finished(form.submit()));
  EXPECT_EQ(form.confirmError(), "<Prompt>: <The confirmation is not identical.>");
  EXPECT_EQ(form.passwordError(), "");
  form.setPassword("  Abc12345 x");
  EXPECT_EQ(form.confirmError(), "<Prompt>: <The confirmation is not identical.>")
      << "typing into one field clears only its own error";

  form.setPassword("  Abc12345 ");
  // The tab is trimmed like the spaces, so both fields come to Abc12345 and the submit reaches the
  // core.
  form.setConfirmation("Abc12345\t");
  core.accept = false;
  EXPECT_FALSE(finished(form.submit()));
  EXPECT_EQ(form.passwordError(), "<Prompt>: <Failed>");
  core.accept = true;
  int told = 0;
  EXPECT_TRUE(finished(form.submit([&] { ++told; })));
  // The refused attempt and the accepted one; the refusal left the typed texts in place, so the
  // second submit needed no retyping.
  EXPECT_EQ(core.stored, (std::vector<std::string>{"Abc12345", "Abc12345"}));
  EXPECT_EQ(told, 1);

  // A blank password with a confirmation: the mismatch, never a removal through OK.
  SetPasswordForm blank(core.deps());
  // OK is enabled although this password trims to the empty text, which is what Remove would
  // store; the mismatch with x keeps it from the core.
  blank.setPassword("   ");
  blank.setConfirmation("x");
  EXPECT_TRUE(blank.canSubmit());
  EXPECT_FALSE(finished(blank.submit()));
  EXPECT_EQ(blank.confirmError(), "<Prompt>: <The confirmation is not identical.>");
  EXPECT_EQ(core.stored.size(), 2u);
}

TEST(SetPasswordFormTest, RemoveStoresTheEmptyTextAndNeverTellsTheCallback) {
  PasswordCore core;
  core.common = {{"local-permanent-password-set", "true"}};
  SetPasswordForm form(core.deps());
  finished(form.open());
  core.accept = false;
  EXPECT_FALSE(finished(form.remove()));
  EXPECT_EQ(form.passwordError(), "<Prompt>: <Failed>");
  core.accept = true;
  EXPECT_TRUE(finished(form.remove()));
  // The empty text fails all four rules, yet both tries reached the core: remove() skips them. The
  // accepted one also clears the error the refused one left.
  EXPECT_EQ(core.stored, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(form.passwordError(), "");
}

}  // namespace
}  // namespace velmora::ui::models
