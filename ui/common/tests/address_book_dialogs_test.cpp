// The address-book dialogs over a recording address-book model: the one-book shortcut, the books offered, the
// payload without password or hash, tag toggling, notes kept as typed and the shared-password buttons.

#include <gtest/gtest.h>

#include <algorithm>

#include "dialog_test_support.hpp"
#include "velmora/ui/common/address_book_dialogs.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;
using testing::DialogWindow;

class FakeBooks : public AddressBookAccess {
 public:
  std::vector<std::string> bookNames() const override { return names; }
  std::string currentName() const override { return current; }
  bool currentIsPersonal() const override { return current == "My address book"; }
  std::vector<std::string> currentTags() const override { return tags; }
  std::vector<std::string> addressBooksCanWrite() const override { return writable; }
  std::string translatedName(const std::string& name) const override { return "T(" + name + ")"; }
  std::string getPeerNote(const std::string&) const override { return note; }
  runtime::Task<std::optional<std::string>> addPeersTo(std::vector<json> peers, std::string name) override {
    added.emplace_back(std::move(name), std::move(peers));
    co_return add_error;
  }
  runtime::Task<bool> changeNote(std::string, std::string n) override {
    notes.push_back(std::move(n));
    co_return true;
  }
  runtime::Task<bool> changeSharedPassword(std::string, std::string, std::string password) override {
    passwords.push_back(std::move(password));
    co_return true;
  }
  bool onAddressBookTab() const override { return on_tab; }

  std::vector<std::string> names{"My address book"}, writable{"My address book"}, tags{"work", "home", "lab"};
  std::string current = "My address book", note;
  bool on_tab = false;
  std::optional<std::string> add_error;
  std::vector<std::pair<std::string, std::vector<json>>> added;
  std::vector<std::string> notes, passwords;
};

TEST(AddressBookDialogs, OnePersonalBookAddsAtOnceWithoutPasswordOrHash) {
  DialogWindow w;
  FakeBooks books;
  auto add = addPeersToAbDialog(w.env, w.manager, books, {json{{"id", "1"}, {"password", "p"}, {"hash", "h"}, {"alias", "a"}}});
  w.scheduler.run_pending();
  ASSERT_EQ(books.added.size(), 1u);
  EXPECT_EQ(books.added[0].second[0], (json{{"id", "1"}, {"alias", "a"}}));
  EXPECT_EQ(w.manager.top(), nullptr) << "no dialog";
  EXPECT_EQ(w.toast_texts(), (std::vector<std::string>{"T(Successful)"}));
}

TEST(AddressBookDialogs, TheAddressBookTabDoesNotOfferItsOwnBookAndATypedNameMustMatch) {
  DialogWindow w;
  FakeBooks books;
  books.names = {"My address book", "Team"};
  books.writable = {"My address book", "Team"};
  books.on_tab = true;
  auto add = addPeersToAbDialog(w.env, w.manager, books, {json{{"id", "1"}}});
  w.scheduler.run_pending();
  const auto drop = testing::find_all<DropdownNode>(w.top());
  ASSERT_EQ(drop.size(), 1u);
  ASSERT_EQ(drop[0]->entries.size(), 1u);
  EXPECT_EQ(drop[0]->entries[0].second, "Team");
  drop[0]->filter->setText("Tea");
  w.press("T(OK)");
  EXPECT_TRUE(books.added.empty());
  EXPECT_EQ(w.toast_texts().back(), "illegal address book name: Tea");
  drop[0]->filter->setText("T(Team)");
  w.press("T(OK)");
  ASSERT_EQ(books.added.size(), 1u);
  EXPECT_EQ(books.added[0].first, "Team");
  books.writable = {"My address book"};
  w.manager.dismissAll();
  auto none = addPeersToAbDialog(w.env, w.manager, books, {json{{"id", "1"}}});
  w.scheduler.run_pending();
  EXPECT_TRUE(w.logged("no address book to add peers to, should not happen"));
}

TEST(AddressBookDialogs, TagsToggleAndNotesKeepTheirBlanks) {
  DialogWindow w;
  FakeBooks books;
  std::vector<std::string> submitted;
  editAbTagDialog(w.env, w.manager, books, {"home"}, [&](std::vector<std::string> chosen) -> runtime::Task<void> {
    submitted = std::move(chosen);
    co_return;
  });
  auto tap = [&](const std::string& tag) {
    for (const ChipNode* chip : testing::find_all<ChipNode>(w.top())) {
      if (chip->label == tag) {
        auto on_tap = chip->on_tap;
        on_tap();
        return;
      }
    }
    FAIL() << tag;
  };
  tap("home");
  tap("home");
  tap("work");
  w.press("T(OK)");
  EXPECT_EQ(submitted, (std::vector<std::string>{"home", "work"})) << "a tag chosen before moves to the end";
  books.note = "old";
  editAbPeerNoteDialog(w.env, w.manager, books, "1");
  EXPECT_EQ(testing::find_field(w.top())->max_length, 300);
  testing::find_field(w.top())->controller->setText("  spaced note  ");
  w.press("T(OK)");
  EXPECT_EQ(books.notes, (std::vector<std::string>{"  spaced note  "}));
}

TEST(AddressBookDialogs, SharedPasswordButtonsFollowTheStoredPasswordAndTheField) {
  DialogWindow w;
  FakeBooks books;
  books.current = "Team";
  setSharedAbPasswordDialog(w.env, w.manager, books, "Team", "1", "");
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"T(Cancel)", "T(OK)"})) << "no Remove without a password";
  EXPECT_FALSE(w.enabled("T(OK)"));
  EXPECT_FALSE(static_cast<bool>(w.top().onSubmit)) << "Enter does nothing while the field is empty";
  testing::find_field(w.top())->controller->setText("secret");
  EXPECT_TRUE(w.enabled("T(OK)"));
  w.manager.dismissAll();
  setSharedAbPasswordDialog(w.env, w.manager, books, "Team", "1", "old");
  w.press("T(Remove)");
  EXPECT_EQ(books.passwords, (std::vector<std::string>{""})) << "removing sends an empty password";
}

// What the book and the peer decide in the dialogs: the shared-password title names a change only when the peer has
// a password, the warning about shared books shows only outside the personal book; a single book that is not
// personal still asks where to add; an add the model refuses keeps the dialog with the model's text as the red
// notification.
TEST(AddressBookDialogs, TitlesWarningsAndARefusedAddFollowTheBookAndThePeer) {
  auto texts = [](DialogWindow& w) {
    std::vector<std::string> out;
    for (const TextNode* t : testing::find_all<TextNode>(w.top())) out.push_back(t->text);
    return out;
  };
  auto has = [](const std::vector<std::string>& all, const std::string& text) {
    return std::find(all.begin(), all.end(), text) != all.end();
  };
  struct Case {
    const char* name;
    const char* current;
    const char* password;
    const char* title;
    bool warning;
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {"personal book, no password", "My address book", "", "T(Set shared password)", false, {"T(Cancel)", "T(OK)"}},
      {"shared book, no password", "Team", "", "T(Set shared password)", true, {"T(Cancel)", "T(OK)"}},
      {"shared book, a password", "Team", "old", "T(Change Password)", true, {"T(Cancel)", "T(Remove)", "T(OK)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogWindow w;
    FakeBooks books;
    books.current = c.current;
    setSharedAbPasswordDialog(w.env, w.manager, books, c.current, "1", c.password);
    const auto shown = texts(w);
    EXPECT_TRUE(has(shown, c.title));
    EXPECT_FALSE(has(shown, c.title == std::string("T(Change Password)") ? "T(Set shared password)" : "T(Change Password)"));
    EXPECT_EQ(has(shown, "T(share_warning_tip)"), c.warning);
    EXPECT_EQ(w.buttons(), c.buttons);
  }

  DialogWindow w;
  FakeBooks books;
  books.names = {"Team"};
  books.writable = {"Team"};
  books.current = "Team";
  books.add_error = "no such addressbook: Team";
  auto add = addPeersToAbDialog(w.env, w.manager, books, {json{{"id", "1"}}});
  w.scheduler.run_pending();
  ASSERT_NE(w.manager.top(), nullptr) << "one book that is not personal: the dialog asks";
  EXPECT_TRUE(has(texts(w), "T(Add to address book)"));
  w.press("T(OK)");
  ASSERT_EQ(books.added.size(), 1u);
  EXPECT_EQ(books.added[0].first, "Team");
  ASSERT_NE(w.manager.top(), nullptr) << "a refused add keeps the dialog";
  EXPECT_TRUE(testing::find_all<ProgressNode>(w.top()).empty());
  ASSERT_FALSE(w.toasts.toasts().get().empty());
  const Toast notice = w.toasts.toasts().get().back();
  EXPECT_EQ(notice.text, "no such addressbook: Team");
  EXPECT_TRUE(notice.error) << "shown as the red notification";
  EXPECT_TRUE(w.enabled("T(OK)")) << "another try";
}

// While the address-book model works on a request, the dialog that sent it takes no second one and cannot be
// closed under it; its buttons, Enter and Esc come back only if the dialog stays.
TEST(AddressBookDialogs, ADialogWaitingForTheModelTakesNoSecondRequest) {
  class HeldBooks final : public FakeBooks {
   public:
    explicit HeldBooks(runtime::Scheduler& scheduler) : answer(scheduler) {}
    runtime::Task<std::optional<std::string>> addPeersTo(std::vector<json> peers, std::string name) override {
      added.emplace_back(std::move(name), std::move(peers));
      co_await answer.task();
      co_return std::string("no such addressbook: Team");
    }
    runtime::Task<bool> changeNote(std::string, std::string n) override {
      notes.push_back(std::move(n));
      co_await answer.task();
      co_return true;
    }
    runtime::Task<bool> changeSharedPassword(std::string, std::string, std::string password) override {
      passwords.push_back(std::move(password));
      co_await answer.task();
      co_return true;
    }
    runtime::Completer<bool> answer;
  };
  struct Case {
    const char* dialog;
    std::function<void(DialogWindow&, HeldBooks&)> open;
    std::function<std::size_t(const HeldBooks&)> requests;
  };
  const Case cases[] = {
      {"tags",
       [](DialogWindow& w, HeldBooks& books) {
         editAbTagDialog(w.env, w.manager, books, {}, [&books](std::vector<std::string> chosen) -> runtime::Task<void> {
           books.notes.push_back("tags");
           (void)chosen;
           co_await books.answer.task();
         });
       },
       [](const HeldBooks& books) { return books.notes.size(); }},
      {"add to book",
       [](DialogWindow& w, HeldBooks& books) {
         runtime::start_detached(addPeersToAbDialog(w.env, w.manager, books, {json{{"id", "1"}}}));
       },
       [](const HeldBooks& books) { return books.added.size(); }},
      {"note", [](DialogWindow& w, HeldBooks& books) { editAbPeerNoteDialog(w.env, w.manager, books, "1"); },
       [](const HeldBooks& books) { return books.notes.size(); }},
      {"shared password",
       [](DialogWindow& w, HeldBooks& books) {
         setSharedAbPasswordDialog(w.env, w.manager, books, "Team", "1", "");
         testing::find_field(w.top())->controller->setText("secret");
       },
       [](const HeldBooks& books) { return books.passwords.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    DialogWindow w;
    HeldBooks books(w.scheduler);
    books.names = {"My address book", "Team"};
    books.writable = {"My address book", "Team"};
    books.current = "Team";
    c.open(w, books);
    w.scheduler.run_pending();
    w.press("T(OK)");
    ASSERT_NE(w.manager.top(), nullptr);
    ASSERT_FALSE(testing::find_all<ProgressNode>(w.top()).empty()) << "waiting for the model";
    for (const std::string& label : w.buttons()) EXPECT_FALSE(w.enabled(label)) << label << " while waiting";
    EXPECT_FALSE(static_cast<bool>(w.top().onSubmit)) << "Enter while waiting";
    EXPECT_FALSE(static_cast<bool>(w.top().onCancel)) << "Esc while waiting";
    EXPECT_EQ(c.requests(books), 1u);
    books.answer.complete(true);
    w.scheduler.run_pending();
    if (w.manager.top() != nullptr) {
      EXPECT_TRUE(w.enabled("T(OK)")) << "a dialog that stays takes the next try";
      EXPECT_TRUE(static_cast<bool>(w.top().onCancel));
    }
  }
}

// The marks keep their own colours in either theme: a blue book and key, a red bin, an amber warning and an eye in
// the light theme's primary blue.
TEST(AddressBookDialogs, MarksAreDrawnInTheirOwnColours) {
  DialogWindow w;
  FakeBooks books;
  books.names = {"My address book", "Team"};
  books.writable = {"My address book", "Team"};
  books.current = "Team";
  struct Case {
    const char* dialog;
    std::function<void()> open;
    std::vector<std::pair<std::string, NodeColor>> marks;
  };
  const Case cases[] = {
      {"add to book",
       [&] { runtime::start_detached(addPeersToAbDialog(w.env, w.manager, books, {json{{"id", "1"}}})); },
       {{"book", Argb{0xFF0071FF}}}},
      {"delete", [&] { deleteConfirmDialog(w.env, w.manager, nullptr, "Delete \"a\"?"); },
       {{"trash", ColorRole::red}}},
      {"shared password", [&] { setSharedAbPasswordDialog(w.env, w.manager, books, "Team", "1", ""); },
       {{"key", Argb{0xFF0071FF}}, {"info", Argb{0xFFFFC107}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    w.manager.dismissAll();
    c.open();
    w.scheduler.run_pending();
    std::vector<std::pair<std::string, NodeColor>> shown;
    for (const IconNode* mark : testing::find_all<IconNode>(w.top())) {
      ASSERT_TRUE(mark->color.has_value()) << mark->symbol << " falls back to the muted colour";
      shown.emplace_back(mark->symbol, *mark->color);
    }
    EXPECT_EQ(shown, c.marks);
  }
  const FieldNode* password = testing::find_field(w.top());
  ASSERT_NE(password, nullptr);
  ASSERT_TRUE(password->toggle_color.has_value());
  EXPECT_EQ(*password->toggle_color, NodeColor(Argb{0xFF2196F3}));
}

}  // namespace
}  // namespace velmora::ui::common
