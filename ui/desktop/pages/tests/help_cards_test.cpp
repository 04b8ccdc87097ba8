// The home page's update card: when it applies, what its buttons and help line do, closing it for the life of the
// page, rebuilding when the update address changes, and the builds that hide help cards.

#include "velmora/ui/desktop/pages/help_cards.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// Starts from facts under which update_card gives a card, then checks the rule by changing facts
// and the widget by driving a real HelpCardsView. In the rule tests the facts go straight into
// update_card, and the returned onPressed is called by hand with recorders as its actions. In the
// view tests the fixture owns the facts, the address and the recorders, and the view reaches them
// through a pointer and callbacks. Setting the address makes a live view rebuild its card at once;
// tests that alter the other facts or `hide` do so before they create the view.
UpdateCardFacts applying() {
  UpdateCardFacts f;
  // The rule tests repeat this address, the app name and the version literally, so a value changed
  // here has to be changed there too.
  f.updateUrl = "https://example.invalid/releases/tag/1.4.2";
  f.uriPrefix = "parlane://";
  f.installed = true;
  f.appName = "Parlane";
  f.newVersion = "1.4.2";
  return f;
}

TEST(UpdateCardRule, AppliesOnlyWhenEveryConditionHolds) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a capturing one
    // would not convert to it.
    void (*change)(UpdateCardFacts&);
    bool shown;
  } cases[] = {
      {"all hold", [](UpdateCardFacts&) {}, true},
      {"custom client", [](UpdateCardFacts& f) { f.customClient = true; }, false},
      {"no update address", [](UpdateCardFacts& f) { f.updateUrl.clear(); }, false},
      {"closed", [](UpdateCardFacts& f) { f.cardClosed = true; }, false},
      {"prefix without the family name", [](UpdateCardFacts& f) { f.uriPrefix = "velmora://"; }, false},
      {"empty prefix", [](UpdateCardFacts& f) { f.uriPrefix.clear(); }, false},
      {"family name inside a longer prefix", [](UpdateCardFacts& f) { f.uriPrefix = "myparlane-x://"; }, true},
      {"not installed", [](UpdateCardFacts& f) { f.installed = false; }, true},
  };
  for (const auto& c : cases) {
    // Fresh facts for each row, so one row's change cannot carry over into the next.
    UpdateCardFacts f = applying();
    c.change(f);
    // The actions stay empty because nothing is pressed here; only the presence of a card counts.
    EXPECT_EQ(update_card(f, {}).has_value(), c.shown) << c.name;
  }
}

TEST(UpdateCardRule, InstalledUpdatesInPlaceElseDownloads) {
  // Both cards below write to these lists by reference, so the lists are declared before them and
  // carry the first press into the second half.
  std::vector<std::string> updates, opened;
  UpdateCardActions actions;
  actions.handleUpdate = [&](const std::string& url) { updates.push_back(url); };
  actions.openUrl = [&](const std::string& url) { opened.push_back(url); };

  const auto installed = update_card(applying(), actions);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->title, "Status");
  EXPECT_EQ(installed->content, "new-version-of-{Parlane}-tip");
  // The version is kept apart from the content key, so translation can cover the key alone; the
  // view test shows the marks closing before " (1.4.2).".
  EXPECT_EQ(installed->contentSuffix, " (1.4.2).");
  EXPECT_TRUE(installed->closeButton);
  EXPECT_EQ(installed->btnText, "Update");
  EXPECT_EQ(installed->help, std::optional<std::string>("Changelog"));
  installed->onPressed();
  EXPECT_EQ(updates, std::vector<std::string>{"https://example.invalid/releases/tag/1.4.2"});
  EXPECT_TRUE(opened.empty());

  UpdateCardFacts f = applying();
  f.installed = false;
  const auto download = update_card(f, actions);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->btnText, "Download");
  EXPECT_FALSE(download->help) << "no help line without an installed app";
  download->onPressed();
  // The one entry is from the installed card's press above, so a size still at 1 proves that the
  // download press added none.
  EXPECT_EQ(updates.size(), 1u) << "nothing is updated in place";
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/releases/tag/1.4.2"});
}

class HelpCardsViewTest : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  // The view keeps a pointer to `address` and callbacks that capture the fixture, so it must not
  // outlive the fixture. Tests hold it in a local, which is destroyed first.
  std::unique_ptr<HelpCardsView> view() {
    HelpCardsView::Deps d;
    d.updateUrl = &address;
    d.facts = [this] { return facts; };
    d.actions.handleUpdate = [this](const std::string& url) { updates.push_back(url); };
    d.actions.openUrl = [this](const std::string& url) { opened.push_back(url); };
    // The marks show which texts passed through translation: "Status" becomes "«Status»", while
    // the version suffix stays bare.
    d.translate = [](const std::string& key) { return "«" + key + "»"; };
    d.hideHelpCards = [this] { return hide; };
    auto v = std::make_unique<HelpCardsView>(std::move(d));
    v->resize(200, 300);
    v->show();
    return v;
  }
  // A QLabel has no click() of its own, so a press and a release are sent by hand. sendEvent
  // delivers at once, so the recorders can be read right after. The release names the left button
  // as its cause but reports no button as still held.
  static void click(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
  static QPushButton* button(QWidget* card) { return card != nullptr ? card->findChild<QPushButton*>() : nullptr; }
  // A missing card or label gives an empty string, so a comparison with the expected text fails
  // instead of crashing.
  static QString text(QWidget* card, const char* name) {
    auto* label = card != nullptr ? card->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return label != nullptr ? label->text() : QString();
  }

  runtime::Observable<std::string> address;
  // The address is blank here, yet the buttons later hand over what `address` holds, so that
  // address has to come from the observable and not from these facts.
  UpdateCardFacts facts = [] {
    UpdateCardFacts f = applying();
    f.updateUrl.clear();
    return f;
  }();
  bool hide = false;
  std::vector<std::string> updates, opened;
};

TEST_F(HelpCardsViewTest, TheCardFollowsTheUpdateAddressAndItsButtonsAct) {
  auto v = view();
  EXPECT_EQ(v->card(), nullptr) << "no card while no update is known";
  // No event loop turn follows: the card has to exist as soon as set() returns.
  address.set("https://example.invalid/releases/tag/2.0");
  ASSERT_NE(v->card(), nullptr);
  EXPECT_TRUE(v->card()->isVisible());
  EXPECT_EQ(text(v->card(), "cardTitle"), QStringLiteral("«Status»"));
  EXPECT_EQ(text(v->card(), "cardContent"), QStringLiteral("«new-version-of-{Parlane}-tip» (1.4.2)."));
  EXPECT_EQ(text(v->card(), "cardHelp"), QStringLiteral("«Changelog»"));
  QPushButton* update = button(v->card());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->text(), QStringLiteral("«Update»"));
  update->click();
  EXPECT_EQ(updates, std::vector<std::string>{"https://example.invalid/releases/tag/2.0"});
  auto* help = v->card()->findChild<QLabel*>(QStringLiteral("cardHelp"));
  ASSERT_NE(help, nullptr);
  click(help);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/releases/tag/2.0"});

  // A newer address rebuilds the card with it; an empty one takes it away.
  address.set("https://example.invalid/releases/tag/2.1");
  // The button is looked up again because the rebuild replaced the card, and `update` belonged to
  // the former one.
  button(v->card())->click();
  EXPECT_EQ(updates.back(), "https://example.invalid/releases/tag/2.1");
  address.set("");
  EXPECT_EQ(v->card(), nullptr);
}

// The version in the card is what the update server answered: one that looks like markup shows as the text it is. It
// was drawn as rich text, so a server naming its version "<h1>Call 555-0100 now</h1>" put a heading on the home page.
TEST_F(HelpCardsViewTest, AVersionThatLooksLikeMarkupShowsAsTheTextItIs) {
  facts.newVersion = "<h1>Call 555-0100 now</h1>";
  address.set("https://example.invalid/releases/tag/2.0");
  auto v = view();
  auto* content = v->card() != nullptr ? v->card()->findChild<QLabel*>(QStringLiteral("cardContent")) : nullptr;
  ASSERT_NE(content, nullptr);
  // This alone would not catch rich text, since text() returns the source string whatever the
  // format. The size comparison below does.
  EXPECT_EQ(content->text().toStdString(), "«new-version-of-{Parlane}-tip» (<h1>Call 555-0100 now</h1>).");
  // A plain-text twin under the same parent takes the same inherited font, so a difference in size
  // can only come from how the text is interpreted.
  QLabel beside(content->text(), content->parentWidget());
  beside.setTextFormat(Qt::PlainText);
  beside.setWordWrap(true);
  EXPECT_EQ(content->heightForWidth(180), beside.heightForWidth(180)) << "a heading is taller than its text";
  EXPECT_EQ(content->minimumSizeHint().width(), beside.minimumSizeHint().width());
}

TEST_F(HelpCardsViewTest, ClosingHidesTheCardForTheLifeOfThePage) {
  address.set("https://example.invalid/releases/tag/2.0");
  auto v = view();
  auto* close = v->card() != nullptr ? v->card()->findChild<QToolButton*>(QStringLiteral("closeCard")) : nullptr;
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_TRUE(v->cardClosed());
  EXPECT_EQ(v->card(), nullptr);
  // The closed state belongs to the view, as the fixture's facts never set cardClosed. That is why
  // this view stays empty while a second one on the same address shows its card.
  address.set("https://example.invalid/releases/tag/3.0");
  EXPECT_EQ(v->card(), nullptr) << "a later address does not bring it back";
  auto fresh = view();
  EXPECT_NE(fresh->card(), nullptr) << "a new page shows it again";
}

TEST_F(HelpCardsViewTest, HiddenHelpCardsLeaveAnEmptyBoxAndDaemonCardsStay) {
  hide = true;
  address.set("https://example.invalid/releases/tag/2.0");
  auto v = view();
  // Hiding does not mean a null card here: an empty box of height 0 stands in its place.
  ASSERT_NE(v->card(), nullptr);
  EXPECT_EQ(v->card()->objectName(), QStringLiteral("emptyCard"));
  EXPECT_EQ(button(v->card()), nullptr);
  EXPECT_EQ(v->card()->height(), 0);

  InstallCard daemon;
  daemon.content = "install_daemon_tip";
  daemon.btnText = "Install";
  InstallCardLook look;
  // The same flag is set for this card, yet it keeps its button, so the flag alone does not empty
  // a card.
  look.hideHelpCards = true;
  // The card is built without a parent widget, so the test has to own it.
  std::unique_ptr<QWidget> card(buildInstallCard(daemon, look));
  EXPECT_EQ(card->objectName(), QStringLiteral("installCard"));
  EXPECT_NE(button(card.get()), nullptr);
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("cardTitle")), nullptr) << "an empty title is left out";
  EXPECT_EQ(card->findChild<QToolButton*>(), nullptr) << "no close icon unless asked";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
