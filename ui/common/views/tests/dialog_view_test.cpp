// The Qt layer of the dialogs (offscreen, and under Xvfb in the screenshot run): each dialog opened through the
// manager gets its own layer and card, the keys reach the dialog's rules, a release on the mask closes only where
// the rules say, fields keep their editor (and focus) across rebuilds, and toasts come and go on the manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "dialog_test_support.hpp"
#include "velmora/ui/common/address_book_dialogs.hpp"
#include "velmora/ui/common/audit_dialogs.hpp"
#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/password_strength_indicator.hpp"
#include "velmora/ui/common/velmora_message_layout.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common::views {
namespace {

class DialogView : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  DialogView() {
    host.resize(800, 600);
    QtOverlay::Look look;
    look.theme = []() -> const ThemeData& { return MyTheme::lightTheme(); };
    overlay = new QtOverlay(&host, look);
    overlay->showToasts(w.toasts);
    w.manager.keyState().setOverlay(overlay);
    host.show();
    // Keyboard focus lives in the active window; on an X server without a window manager the test activates it.
    host.activateWindow();
    if (!velmora::testing_qt::spin_until([&] { return host.isActiveWindow(); }, std::chrono::milliseconds(2000))) {
      QApplication::setActiveWindow(&host);
    }
  }
  ~DialogView() override {
    w.manager.dismissAll();
    settle();
  }
  void settle() {
    w.scheduler.run_pending();
    velmora::testing_qt::spin_turns(5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    w.scheduler.run_pending();
  }
  DialogLayer* layer(const std::string& tag) {
    DialogEntry* entry = w.manager.entry(tag);
    return entry ? overlay->layerOf(*entry) : nullptr;
  }
  QPushButton* button(DialogLayer* l, const QString& text) {
    for (QPushButton* b : l->findChildren<QPushButton*>()) {
      if (b->text() == text && b->isVisible()) return b;
    }
    return nullptr;
  }
  void key(QWidget* target, int qt_key) {
    QKeyEvent press(QEvent::KeyPress, qt_key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, qt_key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    settle();
  }

  testing::DialogWindow w;
  QWidget host;
  QtOverlay* overlay = nullptr;
};

TEST_F(DialogView, AMessageBoxGetsItsLayerAndItsButtonsDoWhatTheRulesSay) {
  msgBox(w.env, "s1", "error", "Connection Error", "Failed: refused", "", w.manager);
  settle();
  DialogLayer* l = layer(w.manager.tags().front());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->geometry(), host.rect()) << "the layer covers the window";
  QPushButton* ok = button(l, QStringLiteral("T(OK)"));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(button(l, QStringLiteral("T(Cancel)")), nullptr);
  ok->click();
  settle();
  EXPECT_TRUE(w.manager.tags().empty());
  EXPECT_EQ(w.closed_tabs.size(), 1u);
  // The closed dialog's card went; its layer is kept hidden, without a card, for the next dialog.
  for (DialogLayer* kept : overlay->findChildren<DialogLayer*>()) {
    EXPECT_FALSE(kept->isVisible()) << "no layer is left on screen";
    EXPECT_EQ(kept->card(), nullptr);
  }
  EXPECT_TRUE(overlay->findChildren<QPushButton*>().empty()) << "the closed dialog's widgets went with it";
}

// The two-factor code of a login as the user types and pastes it into the window: only digits reach the field, OK
// turns enabled with the sixth digit and disabled with a seventh, whose error stays shown until the code is shorter
// than six again.
TEST_F(DialogView, TheTwoFactorCodeFieldTakesDigitsAndOkFollowsTheirCount) {
  runtime::Task<void> shown = enter2FaDialog(w.env, "s1", w.manager);
  settle();
  DialogLayer* l = layer(w.manager.tags().front());
  ASSERT_NE(l, nullptr);
  QLineEdit* edit = l->findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  auto ok_enabled = [&] {
    QPushButton* ok = button(l, QStringLiteral("T(OK)"));
    return ok != nullptr && ok->isEnabled();
  };
  auto error_shown = [&] {
    for (QLabel* label : l->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == QStringLiteral("T(2FA code must be 6 digits.)")) return true;
    }
    return false;
  };
  auto type = [&](int qt_key, const QString& text) {
    edit = l->findChild<QLineEdit*>();
    edit->setFocus();
    QKeyEvent press(QEvent::KeyPress, qt_key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, qt_key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
    QApplication::sendEvent(edit, &release);
    settle();
  };
  QApplication::clipboard()->setText(QStringLiteral("12a456"));
  edit->setFocus();
  edit->paste();
  settle();
  edit = l->findChild<QLineEdit*>();
  const struct {
    const char* step;
    int key;
    const char* text;
    const char* field;
    bool ok, error;
  } steps[] = {
      {"paste 12a456", 0, "", "12456", false, false},
      {"a letter", Qt::Key_B, "b", "12456", false, false},
      {"the sixth digit", Qt::Key_7, "7", "124567", true, false},
      {"a seventh digit", Qt::Key_8, "8", "1245678", false, true},
      {"back to six", Qt::Key_Backspace, "", "124567", true, true},
      {"below six", Qt::Key_Backspace, "", "12456", false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.key != 0) type(s.key, QString::fromUtf8(s.text));
    edit = l->findChild<QLineEdit*>();
    EXPECT_EQ(edit->text(), QString::fromUtf8(s.field));
    EXPECT_EQ(testing::find_field(w.top())->controller->text(), s.field) << "the field holds what it shows";
    EXPECT_EQ(ok_enabled(), s.ok);
    EXPECT_EQ(error_shown(), s.error);
  }
}

// Obscured fields show each character as "•" (U+2022), with or without the window's style sheet, and the eye of a
// password field shows the text and hides it again.
TEST_F(DialogView, ObscuredFieldsShowBulletsAndTheEyeShowsTheText) {
  const QString bullets(5, QChar(0x2022));
  for (bool themed : {false, true}) {
    SCOPED_TRACE(themed ? "under the window's style sheet" : "without a style sheet");
    if (themed) apply_theme(host, MyTheme::lightTheme());
    changeUnlockPinDialog(w.env, w.manager, "12 ab", {});
    settle();
    DialogLayer* l = layer(w.manager.tags().back());
    ASSERT_NE(l, nullptr);
    const QList<QLineEdit*> pins = l->findChildren<QLineEdit*>();
    ASSERT_EQ(pins.size(), 2);
    for (QLineEdit* pin : pins) {
      EXPECT_EQ(pin->text(), QStringLiteral("12 ab"));
      EXPECT_EQ(pin->displayText(), bullets);
    }
    w.manager.dismissAll();
    settle();

    checkUnlockPinDialog(w.env, w.manager, "1234", {});
    settle();
    l = layer(w.manager.tags().back());
    ASSERT_NE(l, nullptr);
    auto field = [&] { return l->findChild<QLineEdit*>(); };
    ASSERT_NE(field(), nullptr);
    field()->setText(QStringLiteral("ab cd"));
    EXPECT_EQ(field()->displayText(), bullets);
    for (const QString& shown : {QStringLiteral("ab cd"), bullets}) {
      auto* eye = l->findChild<QToolButton*>(QStringLiteral("toggleVisible"));
      ASSERT_NE(eye, nullptr);
      eye->click();
      settle();
      EXPECT_EQ(field()->displayText(), shown);
    }
    w.manager.dismissAll();
    settle();
  }
}

// A title is drawn in the frame's title size (19) unless the dialog gives its own: msgBoxCommon titles its dialogs
// at 21, in the upstream look and in the product's.
TEST_F(DialogView, ATitleKeepsTheSizeItsDialogGivesIt) {
  const struct {
    const char* name;
    bool product;
    bool common;
    int size;
  } cases[] = {
      {"msgBoxCommon", false, true, 21},
      {"msgBoxCommon, product look", true, true, 21},
      {"a plain title", false, false, 19},
      {"a plain title, product look", true, false, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.env.isProduct = [&c] { return c.product; };
    QtOverlay::Look look;
    look.theme = []() -> const ThemeData& { return MyTheme::lightTheme(); };
    const bool product = c.product;
    look.product = [product] { return product; };
    auto* own = new QtOverlay(&host, look);
    w.manager.keyState().setOverlay(own);
    if (c.common) {
      msgBoxCommon(w.env, w.manager, "Custom Image Quality", text("body"),
                   [&](std::function<void()> close) { return Nodes{dialogButton(w.env, "Close", close)}; });
    } else {
      runtime::start_detached(w.manager.show<bool>([&](DialogControls<bool>&) {
        CustomAlertDialog d;
        d.title = text(w.env.tr("Set PIN"));
        d.content = text("body");
        return d;
      }));
    }
    settle();
    DialogLayer* l = own->layerOf(*w.manager.entry(w.manager.tags().back()));
    ASSERT_NE(l, nullptr);
    const QString title = QString::fromStdString(w.env.tr(c.common ? "Custom Image Quality" : "Set PIN"));
    QLabel* shown = nullptr;
    for (QLabel* label : l->findChildren<QLabel*>()) {
      if (label->text() == title) shown = label;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->font().pixelSize(), c.size);
    w.manager.dismissAll();
    settle();
    w.manager.keyState().setOverlay(overlay);
    delete own;
  }
  w.env.isProduct = [] { return false; };
}

// The strength bar as drawn: three bars of one width side by side, 8 high, painted in the band's colours, and the
// band's word 8 to the right of the last bar; the empty text leaves the bars the whole line.
TEST_F(DialogView, TheStrengthBarDrawsThreeEqualBarsAndItsWord) {
  const struct {
    const char* password;
    std::array<Argb, 3> bars;
    const char* word;  // nullptr: none
  } cases[] = {
      {"", {kStrengthGrey, kStrengthGrey, kStrengthGrey}, nullptr},
      {"password", {kStrengthYellow, kStrengthGrey, kStrengthGrey}, "T(Weak)"},
      {"correct horse battery staple", {kStrengthGreen, kStrengthGreen, kStrengthGreen}, "T(Strong)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string password = c.password;
    runtime::start_detached(w.manager.show<bool>([&, password](DialogControls<bool>&) {
      CustomAlertDialog d;
      d.title = text("strength");
      // Under a field 300 wide, as in the set-password dialog.
      d.content = column({gap(0, 300), PasswordStrengthIndicator(password, [&](const std::string& key) {
                            return w.env.tr(key);
                          })});
      return d;
    }));
    settle();
    DialogLayer* l = layer(w.manager.tags().back());
    ASSERT_NE(l, nullptr);
    std::vector<QFrame*> bars;
    for (QFrame* f : l->findChildren<QFrame*>(QStringLiteral("box"))) {
      const bool leaf = f->findChildren<QFrame*>(QStringLiteral("box")).isEmpty();
      if (f->isVisible() && leaf && f->height() == 8) bars.push_back(f);
    }
    ASSERT_EQ(bars.size(), 3u);
    std::sort(bars.begin(), bars.end(),
              [l](QFrame* a, QFrame* b) { return a->mapTo(l, QPoint()).x() < b->mapTo(l, QPoint()).x(); });
    QLabel* word = nullptr;
    for (QLabel* label : l->findChildren<QLabel*>()) {
      if (c.word != nullptr && label->text() == QString::fromUtf8(c.word) && label->isVisible()) word = label;
    }
    ASSERT_EQ(word != nullptr, c.word != nullptr);
    const QRect last(bars[2]->mapTo(l, QPoint()), bars[2]->size());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_LE(std::abs(bars[i]->width() - bars[0]->width()), 1) << "bar " << i;
      EXPECT_EQ(bars[i]->mapTo(l, QPoint()).y(), bars[0]->mapTo(l, QPoint()).y()) << "bar " << i;
      const QImage painted = bars[i]->grab().toImage();
      EXPECT_EQ(painted.pixelColor(painted.width() / 2, painted.height() / 2).rgba(), c.bars[i]) << "bar " << i;
    }
    const int first = bars[0]->mapTo(l, QPoint()).x();
    const int line_end = word != nullptr ? word->mapTo(l, QPoint()).x() + word->width() : last.x() + last.width();
    EXPECT_EQ(line_end - first, 300) << "the bars take the line's free width";
    if (word != nullptr) {
      EXPECT_EQ(word->mapTo(l, QPoint()).x() - (last.x() + last.width()), 8) << "the word stands 8 to the right";
    }
    w.manager.dismissAll();
    settle();
  }
}

// The change-ID dialog in the themed window as the user fills it by pasting: at most 16 characters reach the field,
// the count beside it follows the trimmed text up to "16/16", and each rule's chip is drawn green (#D0F7ED) while
// the text satisfies it and pink (#F7CDE8) while it does not.
TEST_F(DialogView, TheNewIdFieldCountsToSixteenAndItsChipsFollowTheRules) {
  apply_theme(host, MyTheme::lightTheme());
  changeIdDialog(w.env, w.manager);
  settle();
  DialogLayer* l = layer(w.manager.tags().back());
  ASSERT_NE(l, nullptr);
  auto edit = [&] { return l->findChild<QLineEdit*>(); };
  auto count = [&] {
    for (QLabel* label : l->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().endsWith(QStringLiteral("/16"))) return label->text();
    }
    return QString();
  };
  // What each chip is drawn on, left to right (the colour in the middle of its top edge's inside).
  auto chips = [&] {
    std::vector<QRgb> drawn;
    for (QPushButton* chip : l->findChildren<QPushButton*>(QStringLiteral("chip"))) {
      const QImage image = chip->grab().toImage();
      drawn.push_back(image.pixel(image.width() / 2, 2) | 0xFF000000u);
    }
    return drawn;
  };
  constexpr QRgb kPass = 0xFFD0F7ED, kFail = 0xFFF7CDE8;
  const struct {
    const char* pasted;
    const char* field;
    const char* count;
    std::vector<QRgb> chips;
  } steps[] = {
      {nullptr, "", "0/16", {kFail, kFail, kFail}},
      {"ab12_-XY", "ab12_-XY", "8/16", {kPass, kPass, kPass}},
      {"1ab", "1ab", "3/16", {kFail, kFail, kPass}},
      {"abcdefghijklmnopqrstu", "abcdefghijklmnop", "16/16", {kPass, kPass, kPass}},
      {"abc def", "abc def", "7/16", {kPass, kPass, kFail}},
      {"  abcdef  ", "  abcdef  ", "6/16", {kPass, kPass, kPass}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pasted ? step.pasted : "empty");
    if (step.pasted != nullptr) {
      QApplication::clipboard()->setText(QString::fromUtf8(step.pasted));
      edit()->setFocus();
      edit()->selectAll();
      edit()->paste();
      settle();
    }
    EXPECT_EQ(edit()->text(), QString::fromUtf8(step.field));
    EXPECT_EQ(count(), QString::fromUtf8(step.count));
    EXPECT_EQ(chips(), step.chips);
  }
}

// A determinate bar of the update download in the themed window: 20 high, the filled part in Material blue
// (#2196F3) and the rest of the track in Material grey 300 (#E0E0E0).
TEST_F(DialogView, AProgressBarDrawsItsValueInItsOwnColours) {
  apply_theme(host, MyTheme::lightTheme());
  runtime::start_detached(w.manager.show<bool>([](DialogControls<bool>&) {
    CustomAlertDialog d;
    ProgressNode bar;
    bar.value = 0.5;
    bar.height = 20;
    bar.radius = 5;
    bar.track = 0xFFE0E0E0;
    bar.bar = 0xFF2196F3;
    BoxNode box;
    box.width = 400;
    box.child.push_back(bar);
    d.content = box;
    return d;
  }));
  settle();
  DialogLayer* l = layer(w.manager.tags().back());
  ASSERT_NE(l, nullptr);
  auto* bar = l->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->height(), 20);
  const QImage drawn = bar->grab().toImage();
  const int y = drawn.height() / 2;
  EXPECT_EQ(drawn.pixel(drawn.width() / 4, y) | 0xFF000000u, 0xFF2196F3u) << "the done part";
  EXPECT_EQ(drawn.pixel(drawn.width() * 3 / 4, y) | 0xFF000000u, 0xFFE0E0E0u) << "the rest of the track";
}

// A message box's content is selectable as a whole: its title as much as its text, in either look.
TEST_F(DialogView, AMessageBoxsTitleAndTextCanBeSelected) {
  for (bool product : {false, true}) {
    SCOPED_TRACE(product ? "product" : "upstream");
    w.env.isProduct = [product] { return product; };
    msgBox(w.env, "s1", "custom-nocancel-info", "Update", "Please wait_tip", "", w.manager);
    settle();
    DialogLayer* l = layer(w.manager.tags().back());
    ASSERT_NE(l, nullptr);
    for (const QString& shown : {QStringLiteral("T(Update)"), QStringLiteral("T(Please wait_tip)")}) {
      QLabel* found = nullptr;
      for (QLabel* label : l->findChildren<QLabel*>()) {
        if (label->text() == shown) found = label;
      }
      ASSERT_NE(found, nullptr) << shown.toStdString();
      QEvent enter(QEvent::Enter);
      QApplication::sendEvent(found, &enter);
      EXPECT_TRUE(found->textInteractionFlags() & Qt::TextSelectableByMouse) << shown.toStdString();
    }
    w.manager.dismissAll();
    settle();
  }
  w.env.isProduct = [] { return false; };
}

TEST_F(DialogView, AKeptLayerServesTheNextDialogsWithTheirOwnCardsAndRules) {
  msgBox(w.env, "s1", "info", "First", "first text", "", w.manager);
  settle();
  DialogLayer* first = layer(w.manager.tags().front());
  ASSERT_NE(first, nullptr);
  w.manager.dismissAll();
  settle();
  ASSERT_FALSE(first->isVisible());

  const QColor bare = host.grab().toImage().pixelColor(5, 5);
  // Two at once: the kept layer takes the first, the second gets a layer of its own; each has its own card.
  int second_submits = 0;
  msgBox(w.env, "s1", "info", "Second", "second text", "", w.manager);
  auto third = w.manager.show<bool>([&](DialogControls<bool>& c) {
    CustomAlertDialog d;
    d.content = text("third text");
    d.onSubmit = [&, c] {
      ++second_submits;
      c.close(true);
    };
    return d;
  }, {.tag = "third"});
  settle();
  ASSERT_EQ(w.manager.tags().size(), 2u);
  DialogLayer* second_layer = layer(w.manager.tags().front());
  DialogLayer* third_layer = layer("third");
  ASSERT_NE(second_layer, nullptr);
  ASSERT_NE(third_layer, nullptr);
  EXPECT_NE(second_layer, third_layer);
  EXPECT_EQ(second_layer, first) << "the kept layer was taken again";
  EXPECT_EQ(second_layer->objectName(), QString::fromStdString("dialog:" + w.manager.tags().front()));
  EXPECT_TRUE(second_layer->isVisible());
  EXPECT_EQ(second_layer->geometry(), host.rect());
  const QImage shown_now = host.grab().toImage();
  EXPECT_LT(shown_now.pixelColor(5, 5).lightness(), bare.lightness()) << "the kept layer draws its mask again";
  const QPoint middle = second_layer->card()->geometry().center();
  EXPECT_NE(shown_now.pixelColor(middle), shown_now.pixelColor(5, 5)) << "and its card";
  auto texts = [](DialogLayer* l) {
    QStringList all;
    for (QLabel* label : l->card()->findChildren<QLabel*>()) all << label->text();
    return all.join(QLatin1Char('|'));
  };
  EXPECT_TRUE(texts(second_layer).contains(QStringLiteral("second text"))) << texts(second_layer).toStdString();
  EXPECT_FALSE(texts(second_layer).contains(QStringLiteral("first text")));
  EXPECT_TRUE(texts(third_layer).contains(QStringLiteral("third text")));
  key(third_layer->card(), Qt::Key_Return);
  EXPECT_EQ(second_submits, 1) << "Enter reaches the top dialog's rules";
  EXPECT_EQ(w.manager.tags().size(), 1u);
  w.manager.dismissAll();
  settle();
  int shown = 0;
  for (DialogLayer* l : overlay->findChildren<DialogLayer*>()) shown += l->isVisible() ? 1 : 0;
  EXPECT_EQ(shown, 0);
  EXPECT_LE(overlay->findChildren<DialogLayer*>().size(), 1u) << "one layer is kept, the others go";
}

TEST_F(DialogView, EnterAndEscapeReachTheDialogAndTabStopsEnter) {
  int submits = 0, cancels = 0;
  auto controller = std::make_shared<TextController>();
  auto other = std::make_shared<TextController>();
  auto shown = w.manager.show<bool>([&](DialogControls<bool>&) {
    CustomAlertDialog d;
    FieldNode field;
    field.controller = controller;
    field.autofocus = true;
    FieldNode second;
    second.controller = other;
    d.content = column({field, second});
    d.onSubmit = [&] { ++submits; };
    d.onCancel = [&] { ++cancels; };
    return d;
  }, {.tag = "keys"});
  settle();
  DialogLayer* l = layer("keys");
  ASSERT_NE(l, nullptr);
  QLineEdit* edit = l->findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return edit->hasFocus(); }))
      << "the first field that asks for the focus gets it";
  key(edit, Qt::Key_Return);
  key(edit, Qt::Key_Enter);
  EXPECT_EQ(submits, 2);
  key(edit, Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  key(edit, Qt::Key_Tab);
  key(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(submits, 2) << "after Tab, Enter no longer submits";
}

// A message box has no field: the dialog itself holds the focus, and the keys pressed there follow the same rules.
TEST_F(DialogView, ADialogWithoutFieldsTakesEnterEscapeAndTabWhereItsFocusIs) {
  int submits = 0, cancels = 0;
  auto shown = w.manager.show<bool>([&](DialogControls<bool>&) {
    CustomAlertDialog d;
    d.content = text("no field here");
    ButtonNode ok;
    ok.label = "OK";
    ok.on_pressed = [] {};
    d.actions = Nodes{ok};
    d.onSubmit = [&] { ++submits; };
    d.onCancel = [&] { ++cancels; };
    return d;
  }, {.tag = "plain"});
  settle();
  DialogLayer* l = layer("plain");
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return QApplication::focusWidget() == l; }))
      << "the dialog takes the focus when no field asks for it";
  key(l, Qt::Key_Return);
  key(l, Qt::Key_Enter);
  EXPECT_EQ(submits, 2) << "Enter submits";
  key(l, Qt::Key_Escape);
  EXPECT_EQ(cancels, 1) << "Esc cancels";
  EXPECT_TRUE(w.manager.existing("plain"));
  key(l, Qt::Key_Tab);
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(l->card()->isAncestorOf(focused)) << "Tab moves the focus to the dialog's own control";
  key(focused, Qt::Key_Return);
  EXPECT_EQ(submits, 2) << "after Tab, Enter no longer submits";
}

TEST_F(DialogView, OnlyAReleaseOnTheMaskClosesAClickMaskDismissDialog) {
  auto shown = w.manager.show<bool>([](DialogControls<bool>&) {
    CustomAlertDialog d;
    d.content = text("inside");
    return d;
  }, {.tag = "mask", .clickMaskDismiss = true});
  settle();
  DialogLayer* l = layer("mask");
  ASSERT_NE(l, nullptr);
  const QPoint inside = l->card()->geometry().center();
  QMouseEvent in_release(QEvent::MouseButtonRelease, QPointF(inside), QPointF(l->mapToGlobal(inside)), Qt::LeftButton,
                         Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(l, &in_release);
  settle();
  EXPECT_TRUE(w.manager.existing("mask")) << "a release inside the dialog keeps it";
  QMouseEvent out_release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(l->mapToGlobal(QPoint(5, 5))),
                          Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(l, &out_release);
  settle();
  EXPECT_FALSE(w.manager.existing("mask"));
}

// The mask behind a dialog dims the window by black at 12 % in a light theme and at 45 % in a dark one: a pixel far
// from the card reads the window's own pixel darkened by that share.
TEST_F(DialogView, TheMaskDimsTheWindowByTheThemesShareOfBlack) {
  struct Case {
    const char* theme;
    const ThemeData& (*data)();
    int alpha;
  };
  const Case cases[] = {{"light", &MyTheme::lightTheme, 0x1F}, {"dark", &MyTheme::darkTheme, 0x73}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme);
    QWidget window;
    window.resize(640, 480);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(200, 180, 160));
    window.setPalette(palette);
    QtOverlay::Look look;
    look.theme = c.data;
    auto* dimmed = new QtOverlay(&window, look);
    w.manager.keyState().setOverlay(dimmed);
    window.show();
    settle();
    const QColor before = window.grab().toImage().pixelColor(5, 5);
    auto shown = w.manager.show<bool>([](DialogControls<bool>&) {
      CustomAlertDialog d;
      d.content = text("dimmed");
      return d;
    });
    settle();
    const QColor after = window.grab().toImage().pixelColor(5, 5);
    for (auto [was, is] : {std::pair{before.red(), after.red()}, std::pair{before.green(), after.green()},
                           std::pair{before.blue(), after.blue()}}) {
      EXPECT_NEAR(is, was * (255 - c.alpha) / 255.0, 1.5) << "from " << was;
    }
    w.manager.dismissAll();
    settle();
    w.manager.keyState().setOverlay(overlay);
  }
}

TEST_F(DialogView, TypingReachesTheControllerAndARebuildKeepsTheEditor) {
  auto controller = std::make_shared<TextController>();
  std::optional<DialogControls<bool>> controls;
  int builds = 0;
  auto shown = w.manager.show<bool>([&](DialogControls<bool>& c) {
    controls.emplace(c);
    ++builds;
    CustomAlertDialog d;
    FieldNode field;
    field.controller = controller;
    field.autofocus = true;
    field.error = builds > 1 ? "error" : "";
    d.content = field;
    return d;
  }, {.tag = "edit"});
  settle();
  QLineEdit* edit = layer("edit")->findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return edit->hasFocus(); }));
  for (const char* c : {"a", "b", "c"}) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString::fromLatin1(c));
    QApplication::sendEvent(edit, &press);
  }
  EXPECT_EQ(controller->text(), "abc");
  controls->setState();
  settle();
  EXPECT_EQ(layer("edit")->findChild<QLineEdit*>(), edit) << "the same editor after the rebuild";
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_NE(layer("edit")->findChild<QLabel*>(QStringLiteral("fieldError")), nullptr);
  controller->setText("set by the state");
  EXPECT_EQ(edit->text(), QStringLiteral("set by the state"));
}

// A dialog drawn anew while it is open (a countdown's tick replaces every widget of its card) keeps the keyboard on
// the control a keyboard user had reached: the box, the first button or the second, even one that shares its label.
TEST_F(DialogView, ARebuildKeepsTheFocusOnTheControlItWasOn) {
  std::optional<DialogControls<bool>> controls;
  int left = 90;
  bool ticked = false;
  auto shown = w.manager.show<bool>([&](DialogControls<bool>& c) {
    controls.emplace(c);
    CustomAlertDialog d;
    CheckboxNode tick;
    tick.label = "the codes match";
    tick.value = ticked;
    tick.on_changed = [&](std::optional<bool> value) { ticked = value.value_or(false); };
    ButtonNode more;
    more.label = "More";
    more.on_pressed = [] {};
    d.content = column({tick, text(std::to_string(left) + " s left"), more, more});
    ButtonNode deny;
    deny.label = "Deny";
    deny.on_pressed = [] {};
    ButtonNode allow = deny;
    allow.label = "Allow";
    d.actions = Nodes{deny, allow};
    return d;
  }, {.tag = "countdown"});
  settle();
  DialogLayer* l = layer("countdown");
  ASSERT_NE(l, nullptr);
  struct Case {
    const char* kind;
    QString label;
    int rank;  // among the card's controls of that kind and label
  };
  for (const Case& c : {Case{"QCheckBox", QStringLiteral("the codes match"), 0}, Case{"QPushButton", QStringLiteral("Deny"), 0},
                        Case{"QPushButton", QStringLiteral("Allow"), 0}, Case{"QPushButton", QStringLiteral("More"), 1}}) {
    auto nth = [&] {
      int rank = 0;
      for (QAbstractButton* b : l->card()->findChildren<QAbstractButton*>()) {
        if (b->metaObject()->className() == QByteArray(c.kind) && b->text() == c.label && rank++ == c.rank) return b;
      }
      return static_cast<QAbstractButton*>(nullptr);
    };
    QAbstractButton* reached = nth();
    ASSERT_NE(reached, nullptr) << c.kind << " " << c.label.toStdString();
    reached->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return reached->hasFocus(); }));
    QPointer<QAbstractButton> old(reached);
    --left;
    controls->setState();
    settle();
    EXPECT_TRUE(old.isNull() || !l->card()->isAncestorOf(old)) << "the tick draws the card anew";
    QAbstractButton* again = nth();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(velmora::testing_qt::spin_until([&] { return again->hasFocus(); }))
        << c.kind << " " << c.label.toStdString() << " #" << c.rank << " lost the focus to "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
  }
}

// A multi-line entry with a limit (the connection note: 256) counts what it holds and refuses what goes beyond it,
// whether typed, pasted or a line break of the note's Enter key.
TEST_F(DialogView, AMultiLineFieldCountsAndStopsAtItsLimit) {
  auto note = std::make_shared<TextController>();
  auto shown = w.manager.show<bool>([&](DialogControls<bool>&) {
    CustomAlertDialog d;
    d.content = buildNoteTextField(note, {}, w.env);
    return d;
  }, {.tag = "note"});
  settle();
  QPlainTextEdit* edit = layer("note")->findChild<QPlainTextEdit*>();
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return edit->hasFocus(); }));
  auto counter = [&]() -> std::string {
    QLabel* label = layer("note")->findChild<QLabel*>(QStringLiteral("fieldCounter"));
    return label ? label->text().toStdString() : "<no counter>";
  };
  EXPECT_EQ(counter(), "0/256");
  auto type = [&](const QString& text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
  };

  edit->insertPlainText(QString(255, QLatin1Char('a')));  // pasted
  EXPECT_EQ(note->text(), std::string(255, 'a'));
  EXPECT_EQ(counter(), "255/256");
  type(QStringLiteral("b"));
  EXPECT_EQ(note->text(), std::string(255, 'a') + "b") << "the 256th character is taken";
  type(QStringLiteral("c"));
  EXPECT_EQ(note->text(), std::string(255, 'a') + "b") << "a 257th is refused";
  key(edit, Qt::Key_Return);
  EXPECT_EQ(note->text(), std::string(255, 'a') + "b") << "so is a line break";
  EXPECT_EQ(counter(), "256/256");

  // A paste in the middle keeps the text around it and only as much of itself as fits.
  note->setText("");
  settle();
  edit->insertPlainText(QString(250, QLatin1Char('x')));
  QTextCursor cursor = edit->textCursor();
  cursor.setPosition(100);
  edit->setTextCursor(cursor);
  edit->insertPlainText(QStringLiteral("0123456789"));
  EXPECT_EQ(note->text(), std::string(100, 'x') + "012345" + std::string(150, 'x'));
  EXPECT_EQ(edit->textCursor().position(), 106);
  EXPECT_EQ(counter(), "256/256");

  // A character outside the basic plane is two units: one that does not fit is refused whole, not halved.
  note->setText(std::string(255, 'y'));
  settle();
  cursor = edit->textCursor();
  cursor.movePosition(QTextCursor::End);
  edit->setTextCursor(cursor);
  edit->insertPlainText(QString::fromUtf8("\xF0\x9F\x98\x80"));
  EXPECT_EQ(note->text(), std::string(255, 'y'));
}

TEST_F(DialogView, ToastsAreDrawnAndGoAfterThreeSeconds) {
  w.toasts.show("saved");
  settle();
  auto labels = [&] {
    QStringList texts;
    for (QLabel* l : overlay->findChildren<QLabel*>(QStringLiteral("toast"))) {
      if (l->isVisible()) texts << l->text();
    }
    return texts;
  };
  EXPECT_EQ(labels(), QStringList{QStringLiteral("saved")});
  w.scheduler.advance(std::chrono::milliseconds(3000));
  settle();
  EXPECT_TRUE(labels().isEmpty());
}

// Texts of a message box and of a toast come from the core, a server or a peer: they are shown character for
// character, markup included, never as formatted text (a peer's "<h1>" is no heading, an HTTP error page's body no
// page). Each label is found by its text and must be as wide as that whole text in its font.
TEST_F(DialogView, TextsFromOutsideAreShownAsTheyAreNotAsMarkup) {
  msgBox(w.env, "s1", "custom-nocancel", "<h1>Update</h1>", "<b>502</b> Bad <i>Gateway</i>", "", w.manager);
  w.toasts.show("<i>Copied</i> &amp; <b>saved</b>");
  settle();
  const struct {
    const char* shown;
    const char* what;
  } cases[] = {
      {"T(<h1>Update</h1>)", "message box title"},
      {"T(<b>502</b> Bad <i>Gateway</i>)", "message box text"},
      {"<i>Copied</i> &amp; <b>saved</b>", "toast"},
  };
  for (const auto& c : cases) {
    QLabel* found = nullptr;
    for (QLabel* l : overlay->findChildren<QLabel*>()) {
      if (l->isVisible() && l->text() == QString::fromUtf8(c.shown)) found = l;
    }
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->textFormat(), Qt::PlainText) << c.what;
    found->setWordWrap(false);
    EXPECT_GE(found->sizeHint().width(), found->fontMetrics().horizontalAdvance(found->text()))
        << c.what << ": the tags are drawn as characters";
  }
}

// A toast of two lines (a copied fingerprint and "Copied") shows each line centred in its box.
TEST_F(DialogView, AToastCentresEachOfItsLines) {
  w.toasts.show("AB:CD:EF:01:23:45:67:89:AB:CD\nCopied");
  settle();
  QLabel* toast = overlay->findChild<QLabel*>(QStringLiteral("toast"));
  ASSERT_NE(toast, nullptr);
  const QImage picture = toast->grab().toImage();
  const QRgb background = picture.pixel(picture.width() / 2, 2);  // inside the top padding
  int left = picture.width(), right = -1;
  for (int y = picture.height() / 2 + 2; y < picture.height() - 5; ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb p = picture.pixel(x, y);
      if (qAlpha(p) > 200 && std::abs(qGray(p) - qGray(background)) > 60) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  ASSERT_GE(right, 0) << "the second line is drawn";
  EXPECT_NEAR((left + right) / 2.0, picture.width() / 2.0, 4.0) << "ink of \"Copied\" from " << left << " to " << right
                                                                << " in a toast " << picture.width() << " wide";
}

// A toast's alignment places its box inside the window, as an alignment in -1..1 does: at -1 or 1 an edge of the
// box lies on the window's edge and the whole box is in view; the default (0, 0.8) sits near the bottom, centred.
TEST_F(DialogView, AToastsAlignmentKeepsItsBoxInTheWindow) {
  struct Case {
    double x, y;
    double left_share, top_share;  // of the room the box leaves free across and down
  };
  const Case cases[] = {{0.0, 0.8, 0.5, 0.9}, {0.0, 1.0, 0.5, 1.0}, {-1.0, -1.0, 0.0, 0.0},
                        {1.0, 1.0, 1.0, 1.0},  {0.0, 0.0, 0.5, 0.5}, {1.0, -1.0, 1.0, 0.0}};
  for (const Case& c : cases) {
    w.toasts.show("saved", c.x, c.y);
    settle();
    QLabel* toast = overlay->findChild<QLabel*>(QStringLiteral("toast"));
    ASSERT_NE(toast, nullptr);
    const QSize window = toast->parentWidget()->size();
    const QRect box = toast->geometry();
    SCOPED_TRACE(::testing::Message() << "alignment (" << c.x << ", " << c.y << "), box " << box.x() << "," << box.y()
                                    << " " << box.width() << "x" << box.height() << " in " << window.width() << "x"
                                    << window.height());
    EXPECT_TRUE(QRect(QPoint(0, 0), window).contains(box)) << "the whole box is in view";
    EXPECT_NEAR(box.x(), c.left_share * (window.width() - box.width()), 1.0);
    EXPECT_NEAR(box.y(), c.top_share * (window.height() - box.height()), 1.0);
    w.scheduler.advance(std::chrono::milliseconds(3000));
    settle();
  }
}

}  // namespace
}  // namespace velmora::ui::common::views

namespace velmora::ui::common::views {
namespace {

// The window's style sheet gives every widget the theme's text colour; a text of the dialog that asks for another
// role keeps it once the sheet has styled the card.
// A text that fills its row (a title followed by two symbol buttons, as the server settings' title) pushes the
// buttons together to the row's end.
TEST_F(DialogView, ATextThatFillsItsRowPushesTheRestToTheEnd) {
  auto shown = w.manager.show<bool>([](DialogControls<bool>&) {
    CustomAlertDialog d;
    TextNode title;
    title.text = "Title";
    title.fill = true;
    Nodes title_row{Node(title)};
    for (const char* symbol : {"download", "copy"}) {
      ButtonNode b;
      b.symbol = symbol;
      b.tooltip = symbol;
      b.text_style = true;
      b.on_pressed = [] {};
      title_row.push_back(Node(b));
    }
    d.title = row(std::move(title_row));
    d.content = text("body text that makes the card wider than its title row would be on its own");
    return d;
  });
  settle();
  DialogLayer* l = layer(w.manager.tags().front());
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->card(), nullptr);
  QPushButton *first = nullptr, *second = nullptr;
  for (QPushButton* p : l->findChildren<QPushButton*>()) {
    if (p->toolTip() == QStringLiteral("download")) first = p;
    if (p->toolTip() == QStringLiteral("copy")) second = p;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int first_right = first->mapTo(l->card(), QPoint(first->width(), 0)).x();
  const int second_left = second->mapTo(l->card(), QPoint(0, 0)).x();
  EXPECT_LT(second_left - first_right, 12) << "side by side";
  EXPECT_LT(l->card()->width() - second->mapTo(l->card(), QPoint(second->width(), 0)).x(), 60)
      << "at the card's right side";
}

TEST_F(DialogView, AProductDialogGivesItsContentTheWholeWidthOfItsBox) {
  // The product frame lays the content out at the box's maximum width (520 when it has none), however little the
  // content needs; the upstream frame lets it take only what it needs.
  QtOverlay::Look look;
  look.theme = []() -> const ThemeData& { return MyTheme::lightTheme(); };
  look.product = [] { return true; };
  auto* product = new QtOverlay(&host, look);
  w.manager.keyState().setOverlay(product);
  const struct {
    double max_width;
    int content;
  } cases[] = {{500, 500}, {std::numeric_limits<double>::infinity(), 520}, {420, 420}};
  for (const auto& c : cases) {
    auto shown = w.manager.show<bool>([&c](DialogControls<bool>&) {
      CustomAlertDialog d;
      d.title = text("Title");
      d.content = text("short");
      d.max_width = c.max_width;
      return d;
    });
    settle();
    DialogLayer* l = product->layerOf(*w.manager.top());
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->card(), nullptr);
    EXPECT_EQ(l->card()->width(), c.content + 2 * 28) << "box " << c.max_width;
    // The content's text names no colour: it is the muted body text of the product frame.
    const ColorScheme& scheme = MyTheme::lightTheme().colorScheme;
    for (QLabel* label : l->card()->findChildren<QLabel*>()) {
      if (label->text() == QStringLiteral("short")) {
        EXPECT_EQ(label->palette().color(QPalette::WindowText), to_qcolor(scheme.onSurfaceVariant.value_or(scheme.onSurface)));
      }
    }
    w.manager.dismissAll();
    settle();
  }
  // A window too narrow for the box narrows the content: the card keeps 24 free on either side.
  host.resize(400, 600);
  settle();
  auto narrow = w.manager.show<bool>([](DialogControls<bool>&) {
    CustomAlertDialog d;
    d.title = text("Title");
    d.content = text("short");
    return d;
  });
  settle();
  ASSERT_NE(product->layerOf(*w.manager.top()), nullptr);
  EXPECT_EQ(product->layerOf(*w.manager.top())->card()->width(), 400 - 48);
  w.manager.dismissAll();
  host.resize(800, 600);
  settle();
  w.manager.keyState().setOverlay(overlay);
  auto shown = w.manager.show<bool>([](DialogControls<bool>&) {
    CustomAlertDialog d;
    d.title = text("Title");
    d.content = text("short");
    return d;
  });
  settle();
  DialogLayer* l = layer(w.manager.tags().front());
  ASSERT_NE(l, nullptr);
  EXPECT_LT(l->card()->width(), 500) << "the upstream frame sizes to its content";
}

TEST_F(DialogView, AOneLineTitleTooLongForTheWindowIsCutWithAnEllipsis) {
  // The delete confirmation of a peer with a long alias: one line in a narrow window, ending in an ellipsis.
  host.resize(400, 600);
  settle();
  const std::string title = "Delete \"" + std::string(120, 'x') + "\"?";
  deleteConfirmDialog(w.env, w.manager, []() -> runtime::Task<void> { co_return; }, title);
  settle();
  DialogLayer* l = layer(w.manager.tags().front());
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->card(), nullptr);
  EXPECT_LE(l->card()->width(), 400 - 48);
  QLabel* shown = nullptr;
  for (QLabel* label : l->card()->findChildren<QLabel*>()) {
    if (label->text().startsWith(QStringLiteral("Delete"))) shown = label;
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->text().endsWith(QChar(0x2026))) << shown->text().toStdString();
  EXPECT_LE(shown->fontMetrics().horizontalAdvance(shown->text()), shown->width());
  EXPECT_LT(shown->height(), 2 * shown->fontMetrics().lineSpacing()) << "one line";
  w.manager.dismissAll();
  host.resize(800, 600);
  settle();
  // A title that fits is shown whole.
  deleteConfirmDialog(w.env, w.manager, []() -> runtime::Task<void> { co_return; }, "Delete \"abc\"?");
  settle();
  l = layer(w.manager.tags().front());
  ASSERT_NE(l, nullptr);
  bool whole = false;
  for (QLabel* label : l->card()->findChildren<QLabel*>()) whole = whole || label->text() == QStringLiteral("Delete \"abc\"?");
  EXPECT_TRUE(whole);
}

TEST(DialogViewColours, ATextKeepsItsRoleColourUnderTheWindowsStyleSheet) {
  velmora::testing_qt::qt_app();
  testing::DialogWindow w;
  QWidget host;
  host.resize(800, 600);
  const ThemeData& theme = MyTheme::lightTheme();
  apply_theme(host, theme);
  QtOverlay::Look look;
  look.theme = [&theme]() -> const ThemeData& { return theme; };
  auto* overlay = new QtOverlay(&host, look);
  w.manager.keyState().setOverlay(overlay);
  host.show();
  auto shown = w.manager.show<bool>([](DialogControls<bool>&) {
    CustomAlertDialog d;
    TextNode muted;
    muted.text = "muted words";
    muted.color = ColorRole::muted;
    TextNode error;
    error.text = "error words";
    error.color = ColorRole::error;
    d.content = column({muted, error, text("plain words")});
    return d;
  }, {.tag = "colours"});
  velmora::testing_qt::spin_turns(5);
  auto colour_of = [&](const char* text) {
    for (QLabel* l : host.findChildren<QLabel*>()) {
      if (l->text() == QString::fromLatin1(text)) return l->palette().color(QPalette::WindowText).rgba();
    }
    return QRgb(0);
  };
  const ColorScheme& s = theme.colorScheme;
  EXPECT_EQ(colour_of("muted words"), to_qcolor(s.onSurfaceVariant.value_or(s.onSurface)).rgba());
  EXPECT_EQ(colour_of("error words"), to_qcolor(s.error).rgba());
  EXPECT_EQ(colour_of("plain words"), to_qcolor(theme.textTheme.bodyMedium.color.value_or(s.onSurface)).rgba());
  w.manager.dismissAll();
  w.scheduler.run_pending();
  velmora::testing_qt::spin_turns(2);
}

// The product frame: a plain error message without title is drawn in the compact density, a titled or busy one in
// the regular density; a busy message shows its spinner unless motion is reduced; the waiting content's lines.
class ProductMessageView : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  ProductMessageView() {
    host.resize(800, 600);
    QtOverlay::Look look;
    look.theme = []() -> const ThemeData& { return MyTheme::lightTheme(); };
    look.product = [] { return true; };
    look.reduceMotion = [this] { return reduce_motion; };
    overlay = new QtOverlay(&host, look);
    w.manager.keyState().setOverlay(overlay);
    host.show();
  }
  ~ProductMessageView() override {
    w.manager.dismissAll();
    settle();
  }
  void settle() {
    w.scheduler.run_pending();
    velmora::testing_qt::spin_turns(5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    w.scheduler.run_pending();
  }
  DialogLayer* show(CustomAlertDialog body) {
    runtime::start_detached(w.manager.show<bool>([body](DialogControls<bool>&) { return body; }, {.tag = "m"}));
    settle();
    DialogEntry* entry = w.manager.entry("m");
    return entry ? overlay->layerOf(*entry) : nullptr;
  }
  static MessageNode message(bool error, bool busy, bool success, std::string title = "标题") {
    MessageNode m;
    m.product = true;
    m.title = std::move(title);
    m.body = "正文";
    m.symbol = "warning";
    m.error = error;
    m.busy = busy;
    m.success = success;
    return m;
  }
  bool reduce_motion = false;
  testing::DialogWindow w;
  QWidget host;
  QtOverlay* overlay = nullptr;
};

TEST_F(ProductMessageView, DensityFollowsTheFrameAndTheBusyAndSuccessRulesTheRegularOne) {
  struct Case {
    const char* name;
    bool titled, error, busy, success, reduce;
    const char* object;  // the message's density
    const char* symbol;  // the square's symbol, empty with the spinner
    bool spinner;
  };
  for (const Case& c : {Case{"plain error", false, true, false, false, false, "velmoraMessageCompact", "warning", false},
                        Case{"titled error", true, true, false, false, false, "velmoraMessage", "warning", false},
                        Case{"busy error", false, true, true, false, false, "velmoraMessage", "", true},
                        Case{"busy, reduced motion", false, true, true, false, true, "velmoraMessage", "warning", false},
                        Case{"success", false, false, false, true, false, "velmoraMessage", "checkCircle", false},
                        Case{"compact success", false, true, false, true, false, "velmoraMessageCompact", "warning", false}}) {
    SCOPED_TRACE(c.name);
    reduce_motion = c.reduce;
    CustomAlertDialog d;
    if (c.titled) d.title = text("框标题");
    d.content = message(c.error, c.busy, c.success);
    DialogLayer* l = show(d);
    ASSERT_NE(l, nullptr);
    QWidget* box = l->findChild<QWidget*>(QString::fromUtf8(c.object));
    ASSERT_NE(box, nullptr);
    auto* square = box->findChild<QLabel*>(QStringLiteral("velmoraMessageIcon"));
    ASSERT_NE(square, nullptr);
    EXPECT_EQ(square->property("velmoraSymbol").toString(), QString::fromUtf8(c.symbol));
    EXPECT_EQ(square->width(), std::string(c.object) == "velmoraMessageCompact" ? 32 : 40);
    EXPECT_EQ(box->findChild<QProgressBar*>(QStringLiteral("velmoraSpinner")) != nullptr, c.spinner);
    w.manager.dismissAll();
    settle();
  }
}

TEST_F(ProductMessageView, AnEmptyTitleReadsTipAndTheWaitingContentIsCompact) {
  CustomAlertDialog d;
  d.content = message(true, false, false, "");
  DialogLayer* l = show(d);
  ASSERT_NE(l, nullptr);
  auto* title = l->findChild<QLabel*>(QStringLiteral("velmoraMessageTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("提示"));
  w.manager.dismissAll();
  settle();
  for (bool reduce : {false, true}) {
    reduce_motion = reduce;
    CustomAlertDialog waiting;
    waiting.content = velmoraWaitingForImageContent();
    EXPECT_TRUE(velmoraMessageCompact(waiting));
    l = show(waiting);
    ASSERT_NE(l, nullptr);
    QStringList texts;
    for (QLabel* label : l->findChildren<QLabel*>()) texts << label->text();
    for (const char* line : {"正在等待远程画面", "系统账号已验证", "正在接收对方的屏幕画面，请稍候。",
                             "等待较久时，请检查对方的录屏权限及后台服务。"}) {
      EXPECT_TRUE(texts.contains(QString::fromUtf8(line))) << line;
    }
    auto bars = l->findChildren<QProgressBar*>();
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0]->height(), 2);
    EXPECT_EQ(bars[0]->maximum() == 0, !reduce) << "indeterminate unless motion is reduced";
    EXPECT_EQ(bars[0]->accessibleName(), QStringLiteral("等待远程画面"));
    w.manager.dismissAll();
    settle();
  }
}

}  // namespace
}  // namespace velmora::ui::common::views
