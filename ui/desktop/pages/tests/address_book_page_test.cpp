// The address-book page over a recording model, offscreen: its states, the banners, the selector and its search,
// the tag header's menu per book, the chips and their menus, and the permission strip.

#include "velmora/ui/desktop/pages/address_book_page.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_views.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using Strings = std::vector<std::string>;

// Stands in for the model: getters answer from public fields, and most actions only append a line
// to calls. A test writes the fields directly and then calls changed(), because a plain write
// notifies nobody.
class FakeModel final : public AddressBookPageModel {
 public:
  // Drops the observable's int, which stays 0 throughout; changed() therefore notifies through
  // refresh() instead of setting a new value.
  runtime::Subscription listen(std::function<void()> changed) override {
    return changes.listen([changed](const int&) { changed(); });
  }
  void changed() { changes.refresh(); }

  std::string userName() const override { return user; }
  std::string networkError() const override { return network; }
  bool lastAnswerHadError() const override { return false; }
  bool legacy() const override { return legacyMode; }
  Strings bookNames() const override { return books; }
  std::string currentName() const override { return current; }
  // Only this one name has a translation, so a test can tell whether the view used the raw name or
  // the translated one.
  std::string translatedName(const std::string& name) const override {
    return name == "My address book" ? "T(My address book)" : name;
  }
  bool writable() const override { return canWrite; }
  models::AbBookFacts bookFacts() const override { return facts; }
  Strings tags() const override { return bookTags; }
  Strings selectedTags() const override { return selected; }
  // One opaque colour for every tag, as alpha, red, green, blue; the chip test compares grabbed
  // pixels with this same value.
  std::int64_t tagColor(const std::string&) const override { return 0xFF00AA00; }
  bool loading() const override { return isLoading; }
  bool currentEmpty() const override { return empty; }
  std::string pullError() const override { return pull; }
  std::string pushError() const override { return push; }
  bool sortTags() const override { return sort; }
  bool syncWithRecent() const override { return sync; }
  bool filterByIntersection() const override { return intersection; }
  bool optionFixed(const std::string& key) const override {
    return std::find(fixed.begin(), fixed.end(), key) != fixed.end();
  }
  // Unlike the other actions this one changes the state and notifies, so that a second tap on a
  // chip sees the first. It leaves no entry in calls.
  void setSelectedTags(Strings tags) override {
    selected = std::move(tags);
    changed();
  }
  // From here on actions are only logged. The state behind them stays as it was, so a banner whose
  // error was "cleared" remains until the test empties the field itself.
  void clearPullErrors() override { calls.push_back("clearPull"); }
  void clearPushError() override { calls.push_back("clearPush"); }
  void setSortTags(bool on) override { calls.push_back(on ? "sort on" : "sort off"); }
  void setSyncWithRecent(bool on) override { calls.push_back(on ? "sync on" : "sync off"); }
  void setFilterByIntersection(bool on) override { calls.push_back(on ? "and on" : "and off"); }
  void chooseBook(const std::string& name) override { calls.push_back("choose " + name); }
  void login() override { calls.push_back("login"); }
  void retry() override { calls.push_back("retry"); }
  void addId() override { calls.push_back("addId"); }
  void addTag() override { calls.push_back("addTag"); }
  void openWebConsole() override { calls.push_back("console"); }
  void renameTag(const std::string& tag) override { calls.push_back("rename " + tag); }
  void changeTagColor(const std::string& tag) override { calls.push_back("colour " + tag); }
  void deleteTag(const std::string& tag) override { calls.push_back("delete " + tag); }

  runtime::Observable<int> changes{0};
  std::string user = "ada", network, current = "My address book", pull, push;
  // Books and tags are deliberately out of order, so the tests can see the view sort them. The
  // calls list is never reset and grows over a whole test.
  Strings books{"My address book", "team", "Alpha"}, bookTags{"b", "A"}, selected, fixed, calls;
  bool legacyMode = false, canWrite = true, isLoading = false, empty = false, sort = true, sync = false,
       intersection = false;
  // With these facts the strip says Personal; the last field is the owner's name that it shows for
  // another person's book.
  models::AbBookFacts facts{false, true, 1, ""};
};

// Flattens a menu into comparable strings: the text, then [x] or [ ] if checkable, then (off) if
// disabled. A disabled, unchecked entry reads "T(Filter by intersection)[ ](off)". Actions with no
// text are left out.
Strings labels(QMenu* menu) {
  Strings out;
  for (QAction* action : menu->actions()) {
    // Tested before the text, since a separator normally has none and would otherwise be dropped
    // from the list.
    if (action->isSeparator()) {
      out.push_back("--");
    } else if (!action->text().isEmpty()) {
      out.push_back(action->text().toStdString() + (action->isCheckable() ? (action->isChecked() ? "[x]" : "[ ]") : "") +
                    (action->isEnabled() ? "" : "(off)"));
    }
  }
  return out;
}

// Needs the exact label, with the T(...) wrapper where the entry is translated; gives null if no
// action has it. Submenus are not searched.
QAction* find_action(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

// Owns the view together with everything the view points to. The view is declared last and so is
// destroyed first, while model, hidden and refilters still exist.
struct Page {
  Page() {
    // The application object has to exist before the first widget is made.
    velmora::testing_qt::qt_app();
    // The translator wraps each key in T(...), so expected strings show which texts went through
    // translation and which are raw.
    view = std::make_unique<AddressBookPageView>(
        common::MyTheme::lightTheme(), &model, nullptr, [this] { ++refilters; },
        [](const std::string& key) { return "T(" + key + ")"; }, &hidden);
    view->resize(700, 400);
    // isVisible() is true only when all ancestors are shown, so without this every visibility
    // check below would see false.
    view->show();
  }
  FakeModel model;
  runtime::Observable<bool> hidden{false};
  int refilters = 0;
  std::unique_ptr<AddressBookPageView> view;
};

// Moves one view through its states in turn: login without a user, then the network error, then
// the body with its progress bar and banners.
TEST(AddressBookPageTest, StatesBannersAndTheHiddenPanel) {
  Page p;
  p.model.user = "";
  p.model.changed();
  EXPECT_EQ(p.view->content(), AddressBookContent::login);
  auto* login = p.view->findChild<QPushButton*>(QStringLiteral("abLogin"));
  ASSERT_NE(login, nullptr);
  login->click();
  EXPECT_EQ(p.model.calls, Strings{"login"});
  p.model.user = "ada";
  p.model.network = "refused";
  p.model.changed();
  EXPECT_EQ(p.view->content(), AddressBookContent::networkError);
  ASSERT_NE(p.view->findChild<common::views::NetworkErrorView*>(), nullptr);
  // The network error is emptied first, as the view would otherwise have a reason to stay in that
  // state. Loading and a pull error are then set together to show that loading keeps the banner
  // back.
  p.model.network = "";
  p.model.isLoading = true;
  p.model.empty = true;
  p.model.pull = "pull <b>failed</b>";
  p.model.changed();
  EXPECT_EQ(p.view->content(), AddressBookContent::body);
  EXPECT_TRUE(p.view->findChild<QWidget*>(QStringLiteral("abProgress"))->isVisible());
  EXPECT_FALSE(p.view->findChild<QWidget*>(QStringLiteral("abPullError"))->isVisible()) << "hidden while loading";
  p.model.isLoading = false;
  p.model.push = "push failed";
  p.model.changed();
  EXPECT_FALSE(p.view->findChild<QWidget*>(QStringLiteral("abProgress"))->isVisible());
  QWidget* pull = p.view->findChild<QWidget*>(QStringLiteral("abPullError"));
  ASSERT_TRUE(pull->isVisible());
  // The error text contains markup on purpose; as plain text its tags appear literally.
  EXPECT_EQ(pull->findChild<QLabel*>()->textFormat(), Qt::PlainText);
  pull->findChild<QToolButton*>(QStringLiteral("bannerClose"))->click();
  p.view->findChild<QWidget*>(QStringLiteral("abPushError"))->findChild<QToolButton*>()->click();
  // The leading "login" is still there from the first click. The extra parentheses keep the macro
  // from splitting the braces at their commas.
  EXPECT_EQ(p.model.calls, (Strings{"login", "clearPull", "clearPush"}));
  // A lower bound, since only the fact that the callback ran matters here, not how many
  // notifications caused it.
  EXPECT_GE(p.refilters, 1);
  // The view follows this observable by itself, so no changed() is needed.
  p.hidden.set(true);
  EXPECT_FALSE(p.view->sidePanel()->isVisible());
}

TEST(AddressBookPageTest, TheSelectorListsAndSearchesBooksUnlessFixed) {
  Page p;
  QToolButton* selector = p.view->bookSelector();
  EXPECT_TRUE(selector->isVisible());
  // Only the beginning is compared, which leaves room for anything the button puts after the name.
  EXPECT_TRUE(selector->text().startsWith(QStringLiteral("T(My address book)")));
  // The caller owns the returned menu, hence the unique_ptr here and in the tests below.
  std::unique_ptr<QMenu> menu(p.view->bookMenu());
  // The current book leads, then the others follow sorted after a separator: Alpha comes before
  // team although the model lists team first.
  EXPECT_EQ(labels(menu.get()), (Strings{"T(My address book)", "--", "Alpha", "team"}));
  auto* search = menu->findChild<QLineEdit*>(QStringLiteral("abBookSearch"));
  // The search ignores case, so "ADDRESS" keeps "My address book" and hides "team".
  search->setText(QStringLiteral("ADDRESS"));
  EXPECT_TRUE(find_action(menu.get(), QStringLiteral("T(My address book)"))->isVisible());
  EXPECT_FALSE(find_action(menu.get(), QStringLiteral("team"))->isVisible());
  // "T(" occurs only in the translated label, so a match here would mean that the label was
  // searched instead of the name.
  search->setText(QStringLiteral("T("));
  EXPECT_FALSE(find_action(menu.get(), QStringLiteral("T(My address book)"))->isVisible()) << "not the translation";
  find_action(menu.get(), QStringLiteral("team"))->trigger();
  EXPECT_EQ(p.model.calls, Strings{"choose team"});
  // A fixed option leaves the selector in place but disabled, whereas legacy mode, next, hides it.
  p.model.fixed = {"current-ab-name"};
  p.model.changed();
  EXPECT_FALSE(selector->isEnabled());
  p.model.legacyMode = true;
  p.model.changed();
  EXPECT_FALSE(selector->isVisible());
  // Legacy mode is switched off again so that the unknown current name is the only reason left for
  // hiding.
  p.model.legacyMode = false;
  p.model.current = "gone";
  p.model.changed();
  EXPECT_FALSE(selector->isVisible()) << "a current name that is no book";
}

TEST(AddressBookPageTest, TheTagHeaderMenuFollowsTheBookAndItsSwitchesCall) {
  Page p;
  // No changed() follows, here or below: the header menu reads the model each time it is built.
  p.model.fixed = {"filter-ab-by-intersection"};
  std::unique_ptr<QMenu> menu(p.view->tagHeaderMenu());
  // "Sort tags" is absent because the book is not a legacy one, and the fixed option is shown
  // disabled instead of being removed.
  EXPECT_EQ(labels(menu.get()), (Strings{"T(Add ID)", "T(Add Tag)", "T(Unselect all tags)",
                                         "T(Sync with recent sessions)[ ]", "T(Filter by intersection)[ ](off)", "--",
                                         "T(ab_web_console_tip)"}));
  // Triggering a checkable action flips it, so the unchecked entry asks the model for "sync on".
  find_action(menu.get(), QStringLiteral("T(Sync with recent sessions)"))->trigger();
  find_action(menu.get(), QStringLiteral("T(ab_web_console_tip)"))->trigger();
  find_action(menu.get(), QStringLiteral("T(Add ID)"))->trigger();
  EXPECT_EQ(p.model.calls, (Strings{"sync on", "console", "addId"}));
  p.model.canWrite = false;
  menu.reset(p.view->tagHeaderMenu());
  // A read-only book loses the entries for adding and syncing and the web console with its
  // separator; what remains affects only the display.
  EXPECT_EQ(labels(menu.get()), (Strings{"T(Unselect all tags)", "T(Filter by intersection)[ ](off)"}));
  p.model.legacyMode = true;
  p.model.canWrite = true;
  menu.reset(p.view->tagHeaderMenu());
  // Legacy mode brings in "Sort tags", checked because sort starts as true, and drops the web
  // console together with its separator.
  EXPECT_EQ(labels(menu.get()),
            (Strings{"T(Add ID)", "T(Add Tag)", "T(Unselect all tags)", "T(Sort tags)[x]",
                     "T(Sync with recent sessions)[ ]", "T(Filter by intersection)[ ](off)"}));
}

TEST(AddressBookPageTest, ChipsToggleTheSelectionAndOfferTheirMenuOnlyWhenWritable) {
  Page p;
  // Qt menus treat an ampersand as a shortcut mark, so this tag shows that its name reaches the
  // model unchanged.
  p.model.bookTags = {"b", "A", "a & b"};
  p.model.changed();
  QListWidget* tags = p.view->tagList();
  // Three tags plus the Untagged row, which comes first.
  ASSERT_EQ(tags->count(), 4);
  EXPECT_EQ(tags->item(0)->text(), QStringLiteral("T(Untagged)"));
  // By code units "A" (65) comes before "a & b" (97) and "b" (98).
  EXPECT_EQ(tags->item(1)->text(), QStringLiteral("A")) << "sorted by code units";
  // Row 1 is "A" and row 0 is Untagged. The selection keeps the order of the taps and stores the
  // raw "Untagged", not its translation.
  p.view->tapTag(1);
  p.view->tapTag(0);
  EXPECT_EQ(p.model.selected, (Strings{"A", "Untagged"}));
  p.view->tapTag(1);
  EXPECT_EQ(p.model.selected, (Strings{"Untagged"}));
  // Untagged is no real tag that could be renamed or deleted, so it has no menu even in a writable
  // book.
  EXPECT_EQ(p.view->tagMenu("Untagged"), nullptr);
  std::unique_ptr<QMenu> menu(p.view->tagMenu("a & b"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(labels(menu.get()), (Strings{"T(Rename)", "T(Change Color)", "T(Delete)"}));
  find_action(menu.get(), QStringLiteral("T(Delete)"))->trigger();
  EXPECT_EQ(p.model.calls.back(), "delete a & b");
  // Takes effect without a notification, since tagMenu asks the model at each call.
  p.model.canWrite = false;
  EXPECT_EQ(p.view->tagMenu("b"), nullptr);
}

TEST(AddressBookPageTest, ThePermissionStripNamesTheRightsOnTheBook) {
  Page p;
  // Lists the strip's icons as "object name|tooltip", read afresh at each call.
  auto strip = [&p] {
    Strings out;
    for (QLabel* label : p.view->permissionStrip()->findChildren<QLabel*>()) {
      // findChildren also returns nested labels, so the parent is checked to keep direct children
      // only. isVisibleTo asks about the label relative to the strip, whether or not the strip
      // itself is on screen.
      if (label->isVisibleTo(p.view->permissionStrip()) && label->parent() == p.view->permissionStrip()) {
        out.push_back(label->objectName().toStdString() + "|" + label->toolTip().toStdString());
      }
    }
    return out;
  };
  EXPECT_EQ(strip(), Strings{"perm_cloud_off|T(Personal)"});
  p.model.facts = {false, false, 1, "bob <i>"};
  p.model.changed();
  // Lets events queued by the change run before the labels are listed again.
  QCoreApplication::processEvents();
  // The owner's name is escaped because tooltips can render rich text. The nested T shows that
  // "Owner" is translated first and the finished line goes through the translator again.
  EXPECT_EQ(strip(), (Strings{"perm_visibility|T(Read-only)", "perm_person|T(T(Owner): bob &lt;i&gt;)"}));
}

}  // namespace
// Checks the painting itself by sampling pixels of the tag list, at places where a text or an icon
// is not expected.
TEST(AddressBookPageTest, ChipsAreRoundedBoxesInTheTagsColourWhenSelected) {
  Page p;
  p.model.bookTags = {"office", "servers"};
  p.model.selected = {"office"};
  p.model.changed();
  QListWidget* tags = p.view->tagList();
  ASSERT_EQ(tags->count(), 3);
  // Item views lay out lazily; this forces it now so that visualItemRect below returns final
  // positions.
  tags->doItemsLayout();
  // The viewport is grabbed, not the list, because visualItemRect gives viewport coordinates.
  const QImage shot = tags->viewport()->grab().toImage();
  const qreal scale = shot.devicePixelRatio();
  // Maps a logical point to an image pixel: at a scale of 2 the point (11, 20) reads pixel (22,
  // 40).
  const auto at = [&](QPoint point) {
    return shot.pixelColor(QPoint(qRound(point.x() * scale), qRound(point.y() * scale))).rgba();
  };
  const QRect chosen = tags->visualItemRect(tags->item(1));
  ASSERT_EQ(tags->item(1)->text(), QStringLiteral("office"));
  ASSERT_FALSE(chosen.isEmpty());
  // A chip partly outside the viewport would put the sample points beyond the image.
  ASSERT_TRUE(tags->viewport()->rect().contains(chosen)) << chosen.x() << "," << chosen.y() << " " << chosen.width();
  // Inside, at the middle of the left edge: the tag's colour (every tag has 0xFF00AA00 here); the very corner lies outside the rounding.
  EXPECT_EQ(at(QPoint(chosen.left() + 1, chosen.center().y())), 0xFF00AA00u) << "the selected chip's box";
  // topLeft and bottomRight are both pixels within the rectangle, so a square box would have the
  // tag's colour there.
  EXPECT_NE(at(chosen.topLeft()), 0xFF00AA00u) << "its corner is rounded off";
  EXPECT_NE(at(chosen.bottomRight()), 0xFF00AA00u);
  const QRect idle = tags->visualItemRect(tags->item(2));
  const QRgb idle_fill = common::to_qcolor(common::MyTheme::lightTheme().colorScheme.background).rgba();
  EXPECT_EQ(at(QPoint(idle.left() + 1, idle.center().y())), idle_fill) << "an unselected chip: the background colour";
}

}  // namespace velmora::ui::desktop::pages
