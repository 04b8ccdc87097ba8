// The set-password dialog on a window's dialog stack, typed into through its fields' controllers: OK disabled until
// something is typed, the rule chips following the typed password, the errors under their fields, the trimmed
// password stored and the dialog closed, Remove only while a password set here is in force, Escape closing.

#include <gtest/gtest.h>

#include "account_server_fixture.hpp"
#include "dialog_test_support.hpp"
#include "velmora/ui/common/password_strength_indicator.hpp"
#include "velmora/ui/models/set_password_dialog.hpp"

namespace velmora::ui::models {
namespace {

using common::Argb;
using common::testing::DialogWindow;

// Plays the core behind the form: common holds the answers to getCommon, stored gathers what
// setPermanentPassword was handed, in order. The callbacks capture this, so a Store must stay
// where it is while a form may still call them.
struct Store {
  std::map<std::string, std::string> common;
  std::vector<std::string> stored;
  SetPasswordForm::Deps deps() {
    SetPasswordForm::Deps d;
    // A key nobody set answers with the empty string, which the form takes as not set; only an
    // exact "true" counts.
    d.getCommon = [this](const std::string& key) -> runtime::Task<std::string> { co_return common[key]; };
    d.maxEncryptLen = [] { return std::size_t{64}; };
    d.setPermanentPassword = [this](const std::string& password) -> runtime::Task<bool> {
      stored.push_back(password);
      co_return true;
    };
    // The wrapper shows which pieces were translated on their own: an error reading T(Prompt):
    // T(uppercase) took two calls, not one for the whole sentence.
    d.translate = [](const std::string& key) { return "T(" + key + ")"; };
    return d;
  }
};

// ASSERT_NE leaves only this function when the label is missing: the test is marked failed but its
// caller runs on. The macro also needs the void return type.
void type(DialogWindow& w, const std::string& label, const std::string& text) {
  const common::FieldNode* f = common::testing::find_field(w.top(), label);
  ASSERT_NE(f, nullptr) << "no field " << label;
  auto controller = f->controller;
  controller->setText(text);
}

std::vector<Argb> chip_backgrounds(DialogWindow& w) {
  std::vector<Argb> out;
  for (const common::ChipNode* chip : common::testing::find_all<common::ChipNode>(w.top())) {
    out.push_back(chip->background.value_or(0));
  }
  return out;
}

TEST(SetPasswordDialogTest, TypedRulesErrorsAndTheStoredPassword) {
  DialogWindow w;
  Store store;
  int told = 0;
  auto opened = setPasswordDialog(w.env, w.manager, store.deps(), [&] { ++told; });
  w.scheduler.run_pending();
  ASSERT_TRUE(opened.is_ready());
  ASSERT_NE(w.manager.top(), nullptr);
  EXPECT_FALSE(w.enabled("T(OK)")) << "nothing typed";
  EXPECT_EQ(common::find_button(w.top(), "T(Remove)"), nullptr) << "no password set here";
  const common::FieldNode* password = common::testing::find_field(w.top(), "T(Password)");
  ASSERT_NE(password, nullptr);
  EXPECT_TRUE(password->obscured);
  EXPECT_EQ(password->max_length, 64);
  const Argb pink = common::kRuleFailBackground, green = common::kRulePassBackground;
  EXPECT_EQ(chip_backgrounds(w), (std::vector<Argb>{pink, pink, pink, pink}));

  type(w, "T(Password)", "abc1");
  // abc1 has a digit and a lowercase letter but no uppercase one, and only 4 of 8 characters. The
  // mixed result also pins the order of the chips: digit, uppercase, lowercase, length.
  EXPECT_EQ(chip_backgrounds(w), (std::vector<Argb>{green, pink, green, pink}));
  ASSERT_TRUE(w.enabled("T(OK)"));
  w.press("T(OK)");
  w.scheduler.run_pending();
  EXPECT_EQ(common::testing::find_field(w.top(), "T(Password)")->error, "T(Prompt): T(uppercase), T(length>=8)");
  EXPECT_TRUE(store.stored.empty());

  // Trimmed, this is exactly 8 characters with a digit, an uppercase and lowercase letters, so all
  // four rules pass and the next OK gets as far as the confirmation.
  type(w, "T(Password)", " Abcdefg1 ");
  EXPECT_EQ(common::testing::find_field(w.top(), "T(Password)")->error, "") << "typing clears it";
  type(w, "T(Confirmation)", "Abcdefg2");
  w.press("T(OK)");
  w.scheduler.run_pending();
  EXPECT_EQ(common::testing::find_field(w.top(), "T(Confirmation)")->error,
            "T(Prompt): T(The confirmation is not identical.)");
  // Matches although the password was typed with spaces around it: the trimmed texts are compared.
  type(w, "T(Confirmation)", "Abcdefg1");
  w.press("T(OK)");
  w.scheduler.run_pending();
  EXPECT_EQ(store.stored, (std::vector<std::string>{"Abcdefg1"}));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(w.manager.top(), nullptr) << "a stored password closes the dialog";
}

TEST(SetPasswordDialogTest, RemoveWhileAPasswordSetHereIsInForceAndEscapeCloses) {
  DialogWindow w;
  Store store;
  // Has to be in place before the dialog opens, since the opening reads it to decide on the Remove
  // button and the tip.
  store.common["local-permanent-password-set"] = "true";
  int told = 0;
  auto opened = setPasswordDialog(w.env, w.manager, store.deps(), [&] { ++told; });
  w.scheduler.run_pending();
  ASSERT_NE(w.manager.top(), nullptr);
  const auto texts = common::shown_texts(w.top());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "\u24D8 T(password-hidden-tip)"), texts.end());
  w.press("T(Remove)");
  w.scheduler.run_pending();
  // Removing is a store of the empty password through the same call, without the rules that OK
  // applies.
  EXPECT_EQ(store.stored, (std::vector<std::string>{""}));
  EXPECT_EQ(told, 0) << "a removal is no non-empty password";
  EXPECT_EQ(w.manager.top(), nullptr);

  // Store does not change common when a password is stored, so this second dialog opens in the
  // same state as the first. The callback may be left out.
  auto again = setPasswordDialog(w.env, w.manager, store.deps());
  w.scheduler.run_pending();
  ASSERT_NE(w.manager.top(), nullptr);
  w.manager.top()->key_event(common::kKeyEscape, true);
  w.scheduler.run_pending();
  EXPECT_EQ(w.manager.top(), nullptr);
  EXPECT_EQ(store.stored.size(), 1u);
}

// The strength bar sits between the password and its confirmation and rates the trimmed text as it is typed: spaces
// alone are no password (grey, no word), a padded common word is weak.
TEST(SetPasswordDialogTest, TheStrengthBarUnderThePasswordRatesTheTrimmedText) {
  DialogWindow w;
  Store store;
  auto opened = setPasswordDialog(w.env, w.manager, store.deps());
  w.scheduler.run_pending();
  ASSERT_NE(w.manager.top(), nullptr);
  // The dialog's content in order: "field:<label>", "bar:<colour>" and "text:<text>".
  const auto shown = [&] {
    std::vector<std::string> out;
    common::visit_nodes(w.top(), [&](const common::Node& node) {
      if (const auto* f = std::get_if<common::FieldNode>(&node.v)) out.push_back("field:" + f->label);
      // Bars are told from other boxes by their height of exactly 8.0; at another height they
      // would drop out of the list. The fill must hold a plain Argb, as std::get throws on
      // anything else.
      if (const auto* b = std::get_if<common::BoxNode>(&node.v); b != nullptr && b->height == 8.0) {
        out.push_back("bar:" + std::to_string(std::get<Argb>(b->fill.value())));
      }
      if (const auto* t = std::get_if<common::TextNode>(&node.v)) out.push_back("text:" + t->text);
    });
    return out;
  };
  const std::string grey = "bar:" + std::to_string(common::kStrengthGrey);
  const std::string yellow = "bar:" + std::to_string(common::kStrengthYellow);
  const struct {
    const char* typed;
    std::vector<std::string> between;  // what follows the password field, up to the confirmation
  } cases[] = {
      {"", {grey, grey, grey}},
      {"    ", {grey, grey, grey}},
      {"  password  ", {yellow, grey, grey, "text:T(Weak)"}},
  };
  // All cases run on one open dialog, so their order matters: the empty one sees the field before
  // anything was typed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
    if (*c.typed != '\0') type(w, "T(Password)", c.typed);
    const auto all = shown();
    const auto from = std::find(all.begin(), all.end(), "field:T(Password)");
    const auto to = std::find(all.begin(), all.end(), "field:T(Confirmation)");
    // Both fields must be there and in this order, or the range built from the two iterators would
    // be invalid.
    ASSERT_TRUE(from != all.end() && to != all.end() && from < to);
    EXPECT_EQ(std::vector<std::string>(from + 1, to), c.between);
  }
}

// The form over the stand-in core: a stored password is in force afterwards and Remove takes it away again.
class SetPasswordCore : public utils::testing::AccountServerFixture {};

TEST_F(SetPasswordCore, TheCoreStoresAndRemovesThePermanentPassword) {
  auto tr = [](const std::string& key) { return key; };
  // Each step builds a new form over the same core, so what second and third report after open()
  // comes from the core and not from an earlier form's memory.
  SetPasswordForm first(set_password_core(*impl, tr));
  run(first.open());
  EXPECT_FALSE(first.localPasswordSet());
  EXPECT_GT(first.maxLength(), 0u);
  first.setPassword("Abcdefg1");
  first.setConfirmation("Abcdefg1");
  EXPECT_TRUE(run(first.submit()));

  SetPasswordForm second(set_password_core(*impl, tr));
  run(second.open());
  EXPECT_TRUE(second.localPasswordSet());
  EXPECT_EQ(second.tipText(), "password-hidden-tip");
  EXPECT_TRUE(run(second.remove()));

  SetPasswordForm third(set_password_core(*impl, tr));
  run(third.open());
  EXPECT_FALSE(third.localPasswordSet());
}

}  // namespace
}  // namespace velmora::ui::models
