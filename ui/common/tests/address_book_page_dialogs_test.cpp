// The address-book page's dialogs over a recording model: the tag list split (against Python's re), the reserved
// name, a blank list; the "Add ID" dialog's spaces, duplicate, refusal, password row and note limit; the rename
// check of a tag chip.

#include <gtest/gtest.h>

#include <sstream>

#include "dialog_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/address_book_page_dialogs.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {
namespace {

using testing::DialogWindow;

class FakeEdits : public AddressBookEdits {
 public:
  std::vector<std::string> currentTags() const override { return tags; }
  bool currentIsPersonal() const override { return personal; }
  bool isCurrentFull() override {
    if (full) notices.push_back("exceed_max_devices");
    return full;
  }
  bool idContainByCurrent(const std::string& id) override {
    looked_up.push_back(id);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  runtime::Task<std::optional<std::string>> addIdToCurrent(std::string id, std::string alias, std::string password,
                                                           std::vector<std::string> chosen, std::string note) override {
    added.push_back({std::move(id), std::move(alias), std::move(password), std::move(note)});
    added_tags.push_back(std::move(chosen));
    co_return answer;
  }
  void addTags(std::vector<std::string> names) override { tag_calls.push_back(std::move(names)); }

  std::vector<std::string> tags{"work", "home"}, ids{"123456789"}, looked_up, notices;
  bool personal = true, full = false;
  std::optional<std::string> answer;
  std::vector<std::vector<std::string>> added, added_tags, tag_calls;
};

TEST(AddressBookPageDialogs, TagListsSplitAsPythonsReSplitsThem) {
  const std::vector<std::string> texts{
      "a,b;c\nd", "  lead  trail  ", "x,,;;y", "tab\there", "nbsp\u00a0ideo\u3000line\u2028para\u2029end",
      "em\u2003thin\u2009", "café,日本", "one", ",;", "zero\u200bwidth",  // a zero-width space is no white space
  };
  std::string input;
  for (const auto& t : texts) input += nlohmann::json(t).dump() + "\n";
  const auto result = velmora::testing::run_python(
      "import sys, json, re\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    s = json.loads(line)\n"
      "    print(json.dumps([p for p in re.split(r'[\\s,;\\n]+', s) if p]))\n",
      {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& t : texts) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(split_tag_names(t), nlohmann::json::parse(expected).get<std::vector<std::string>>()) << t;
  }
}

TEST(AddressBookPageDialogs, AddTagSplitsRefusesTheReservedNameAndClosesOnBlanks) {
  DialogWindow w;
  FakeEdits ab;
  abAddTagDialog(w.env, w.manager, ab);
  testing::find_field(w.top())->controller->setText("a, b;\nc");
  w.press("T(OK)");
  ASSERT_EQ(ab.tag_calls.size(), 1u);
  EXPECT_EQ(ab.tag_calls[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(w.manager.top(), nullptr);

  abAddTagDialog(w.env, w.manager, ab);
  testing::find_field(w.top())->controller->setText("x Untagged");
  w.press("T(OK)");
  EXPECT_EQ(w.toast_texts().back(), "Tag name cannot be \"Untagged\"");
  EXPECT_TRUE(testing::find_all<ProgressNode>(w.top()).empty()) << "the progress bar is cleared";
  testing::find_field(w.top())->controller->setText("T(Untagged)");
  w.press("T(OK)");
  EXPECT_EQ(w.toast_texts().back(), "Tag name cannot be \"T(Untagged)\"") << "the translation is reserved too";
  testing::find_field(w.top())->controller->setText(" \n ");
  w.press("T(OK)");
  EXPECT_EQ(w.manager.top(), nullptr);
  EXPECT_EQ(ab.tag_calls.size(), 1u) << "blanks only: no request";
}

TEST(AddressBookPageDialogs, AddIdStoresWithoutSpacesAndRefusesDuplicatesAndModelErrors) {
  DialogWindow w;
  FakeEdits ab;
  addIdToCurrentAbDialog(w.env, w.manager, ab);
  EXPECT_EQ(testing::find_field(w.top(), "")->max_length, 0);
  const auto fields = testing::find_all<FieldNode>(w.top());
  ASSERT_EQ(fields.size(), 3u) << "the personal book asks no password";
  EXPECT_EQ(fields[2]->max_length, 300) << "the note";
  std::vector<std::string> texts;
  for (const TextNode* t : testing::find_all<TextNode>(w.top())) texts.push_back(t->text);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "T(share_warning_tip)"), 0);

  fields[0]->controller->setText("123 456 789");
  w.press("T(OK)");
  w.scheduler.run_pending();
  EXPECT_EQ(ab.looked_up, (std::vector<std::string>{"123456789"}));
  EXPECT_EQ(testing::find_all<FieldNode>(w.top())[0]->error, "T(ID already exists)");
  EXPECT_TRUE(ab.added.empty());

  ab.answer = "server said no";
  testing::find_all<FieldNode>(w.top())[0]->controller->setText("42");
  testing::find_all<FieldNode>(w.top())[1]->controller->setText("  my box  ");
  testing::find_all<FieldNode>(w.top())[2]->controller->setText(" note ");
  for (const ChipNode* chip : testing::find_all<ChipNode>(w.top())) {
    if (chip->label == "home") {
      auto tap = chip->on_tap;
      tap();
    }
  }
  w.press("T(OK)");
  w.scheduler.run_pending();
  ASSERT_EQ(ab.added.size(), 1u);
  EXPECT_EQ(ab.added[0], (std::vector<std::string>{"42", "my box", "", " note "}));
  EXPECT_EQ(ab.added_tags[0], (std::vector<std::string>{"home"}));
  EXPECT_EQ(testing::find_all<FieldNode>(w.top())[0]->error, "server said no") << "the dialog stays open";

  ab.answer.reset();
  w.press("T(OK)");
  w.scheduler.run_pending();
  EXPECT_EQ(w.manager.top(), nullptr);
}

TEST(AddressBookPageDialogs, ASharedBookAsksAPasswordAndAFullBookOpensNothing) {
  DialogWindow w;
  FakeEdits ab;
  ab.personal = false;
  ab.tags.clear();
  addIdToCurrentAbDialog(w.env, w.manager, ab);
  const auto fields = testing::find_all<FieldNode>(w.top());
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_TRUE(fields[2]->obscured);
  EXPECT_TRUE(testing::find_all<ChipNode>(w.top()).empty()) << "no tags, no tag row";
  fields[0]->controller->setText("77");
  fields[2]->controller->setText("pw");
  w.press("T(OK)");
  w.scheduler.run_pending();
  ASSERT_EQ(ab.added.size(), 1u);
  EXPECT_EQ(ab.added[0][2], "pw");
  ab.full = true;
  addIdToCurrentAbDialog(w.env, w.manager, ab);
  EXPECT_EQ(w.manager.top(), nullptr);
  EXPECT_EQ(ab.notices, (std::vector<std::string>{"exceed_max_devices"}));
}

TEST(AddressBookPageDialogs, ARenameIsCheckedAsTyped) {
  const std::vector<std::string> tags{"work", "home"};
  EXPECT_EQ(tag_rename_error("", "work", tags), "Can not be empty");
  EXPECT_EQ(tag_rename_error("home", "work", tags), "Already exists");
  EXPECT_EQ(tag_rename_error("work", "work", tags), std::nullopt) << "its own name is accepted (and sends nothing)";
  EXPECT_EQ(tag_rename_error(" home ", "work", tags), std::nullopt) << "checked as typed, trimmed on submit";
}

}  // namespace
}  // namespace velmora::ui::common
