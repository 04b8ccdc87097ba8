// The shared small views as widgets (offscreen): the error banner follows its error and loading values, the
// powered-by line and the preset-password panel follow their options, avatars fall back on what does not decode,
// badges hide below one, and the remote-input block swallows the pointer and the focus only while blocked.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::common::views {
namespace {

// Each view is checked by changing the values it watches and then reading its labels, geometry or
// pixels. A change to an Observable is expected to show as soon as set returns, while the future
// view's values come through a ManualScheduler that the test runs by hand. tr wraps a key as
// T(key), so an expected text proves both which key was used and that it went through the
// translator. Views made without a parent are held in a unique_ptr or on the stack, and several
// inner widgets are found by object name, which makes those names part of what must stay stable.
class SmallViews : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  static std::string tr(const std::string& key) { return "T(" + key + ")"; }
};

TEST_F(SmallViews, ErrorBannerShowsTheErrorOnlyWhenNotLoading) {
  runtime::Observable<std::string> error("");
  runtime::Observable<bool> loading(false);
  int closes = 0;
  ErrorBanner banner(MyTheme::lightTheme(), error, loading, [&] { ++closes; }, tr);
  EXPECT_TRUE(banner.isHidden()) << "no error: nothing";
  // The observable holds a key and not a sentence; the banner translates it when showing it, and
  // the tooltip repeats the result.
  error.set("network_error_tip");
  EXPECT_FALSE(banner.isHidden());
  EXPECT_EQ(banner.text()->text(), QStringLiteral("T(network_error_tip)"));
  EXPECT_EQ(banner.text()->toolTip(), banner.text()->text());
  EXPECT_TRUE(banner.text()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // The error stays set while loading covers it, so hiding depends on both values and not on the
  // error alone.
  loading.set(true);
  EXPECT_TRUE(banner.isHidden()) << "hidden while loading";
  loading.set(false);
  banner.findChild<QPushButton*>(QStringLiteral("errorClose"))->click();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(banner.layout()->contentsMargins().bottom(), 14);
}

TEST_F(SmallViews, OptionsDecideThePoweredLineAndThePresetPasswordPanel) {
  // An option of "Y" yields a null pointer and not an empty widget, so a caller has to check
  // before adding the line to a layout.
  EXPECT_EQ(make_powered_line("Y", tr, {}), nullptr);
  int opened = 0;
  std::unique_ptr<QWidget> line(make_powered_line("N", tr, [&] { ++opened; }));
  ASSERT_NE(line, nullptr);
  auto* text = line->findChild<QLabel*>(QStringLiteral("poweredText"));
  EXPECT_EQ(text->text(), QStringLiteral("T(powered_by_me)"));
  EXPECT_EQ(text->font().pixelSize(), 9);
  EXPECT_TRUE(text->font().underline());
  // No press is sent before it: the release by itself opens the page.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, {}, {});
  QApplication::sendEvent(text, &release);
  EXPECT_EQ(opened, 1);

  // The comparison is exact: an unset option and even a lower case "n" give no panel, just "N"
  // does.
  for (const char* option : {"", "Y", "n"}) EXPECT_EQ(make_preset_password_panel(option, tr), nullptr) << option;
  std::unique_ptr<QWidget> panel(make_preset_password_panel("N", tr));
  ASSERT_NE(panel, nullptr);
  QStringList texts;
  for (QLabel* l : panel->findChildren<QLabel*>()) texts << l->text();
  // Comparing the whole list fixes the order, title before warning, and also fails if a further
  // label appears.
  EXPECT_EQ(texts, (QStringList{QStringLiteral("T(Security Alert)"), QStringLiteral("T(preset_password_warning)")}));
}

TEST_F(SmallViews, AvatarsDecodeDataUrlsAndFallBackOtherwise) {
  // Twice as wide as high on purpose of the shape check: to fill a 40 by 40 box the 4 pixel height
  // grows tenfold, giving 80 by 40, with the sides cut off.
  QImage image(8, 4, QImage::Format_ARGB32);
  image.fill(Qt::green);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  const std::string data_url = "data:image/png;base64," + png.toBase64().toStdString();
  // The rows that must fail do so at different stages: characters outside Base64, no comma before
  // the data, sound Base64 that is no picture, an empty text, and a web address instead of a data
  // URL. Blanks around a good data URL do no harm.
  const struct {
    std::string avatar;
    bool picture;
  } cases[] = {{data_url, true},
               {"  " + data_url + " ", true},
               {"data:image/png;base64,@@@", false},
               {"data:image/png;base64", false},
               {"data:image/png;base64," + QByteArray("not a picture").toBase64().toStdString(), false},
               {"", false},
               {"https://example.invalid/a.png", false}};
  for (const auto& c : cases) {
    auto* fallback = new QLabel(QStringLiteral("JD"));
    std::unique_ptr<QWidget> view(make_avatar_view(c.avatar, 40, std::nullopt, fallback));
    ASSERT_NE(view, nullptr) << c.avatar;
    // Both sides are bools, so this checks the two directions at once: the name "avatar" appears
    // when a picture is expected and not otherwise.
    EXPECT_EQ(view->objectName() == QStringLiteral("avatar"), c.picture) << c.avatar;
    if (c.picture) {
      EXPECT_EQ(view->size(), QSize(40, 40));
    } else {
      // The fallback itself comes back, not a box around it, so the unique_ptr deletes it here.
      EXPECT_EQ(view.get(), fallback);
    }
  }
  EXPECT_EQ(make_avatar_view("", 40, std::nullopt, nullptr), nullptr) << "no fallback: nothing";
  std::unique_ptr<QWidget> circle(make_avatar_view(data_url, 40, std::nullopt, nullptr));
  const QImage drawn = circle->grab().toImage();
  EXPECT_EQ(drawn.pixelColor(20, 20).green(), 255) << "the picture covers the box";
  // The circle has its centre at (20, 20) and a radius of 20. The point (1, 1) is about 26.9 away,
  // so it lies outside and must not carry the picture's colour.
  EXPECT_NE(drawn.pixelColor(1, 1), drawn.pixelColor(20, 20)) << "clipped to a circle";
}

TEST_F(SmallViews, BadgesHideBelowOneAndRadiosReportTheirValue) {
  QWidget holder;
  // No count, zero and a negative count are treated alike: the badge is still made, so callers get
  // a valid pointer, but it is hidden.
  for (std::optional<int> none : {std::optional<int>(), std::optional<int>(0), std::optional<int>(-2)}) {
    EXPECT_TRUE(make_unread_badge(none, 16, 10, &holder)->isHidden());
  }
  QLabel* three = make_unread_badge(3, 16, 10, &holder);
  // The holder is not shown, which makes isVisible false for any child; isHidden reads the badge's
  // own state.
  EXPECT_FALSE(three->isHidden());
  EXPECT_EQ(three->text(), QStringLiteral("3"));
  EXPECT_EQ(three->size(), QSize(16, 16));
  QPixmap icon(24, 24);
  icon.fill(Qt::gray);
  std::unique_ptr<QWidget> corner(make_unread_top_right(5, icon));
  auto* small = corner->findChild<QLabel*>(QStringLiteral("unreadBadge"));
  // The icon is 24 wide and the badge 12, so its left edge is at 24 - 12 = 12 and its top at 0.
  EXPECT_EQ(small->geometry(), QRect(12, 0, 12, 12)) << "pinned to the top-right corner";
  EXPECT_EQ(small->font().pixelSize(), 8);

  std::string chosen;
  // The second argument is this radio's own value, the third the value now chosen. They differ, so
  // it starts unchecked, and a click reports "speed".
  std::unique_ptr<QWidget> row(make_radio("Best speed", "speed", "quality", [&](const std::string& v) { chosen = v; }));
  auto* radio = row->findChild<QRadioButton*>();
  EXPECT_FALSE(radio->isChecked());
  radio->click();
  EXPECT_EQ(chosen, "speed");
  std::unique_ptr<QWidget> selected(make_radio("Best quality", "quality", "quality", {}));
  EXPECT_TRUE(selected->findChild<QRadioButton*>()->isChecked());
  EXPECT_FALSE(selected->findChild<QRadioButton*>()->isEnabled()) << "no change action: shown, not choosable";
  EXPECT_TRUE(radio->isEnabled());
}

// A future's view is an empty box until the value comes; a failure leaves it empty and reaches the log.
TEST_F(SmallViews, AFutureViewShowsTheBuiltViewOnceTheValueComes) {
  runtime::ManualScheduler scheduler;
  std::vector<std::string> log;
  // The builder gets the parent to build under, which is why findChild on the future view can tell
  // whether anything was built.
  auto label_of = [](const int& value, QWidget* parent) -> QWidget* {
    return new QLabel(QString::number(value), parent);
  };
  runtime::Completer<velmora::Result<int, std::string>> answer(scheduler);
  FutureView<int> waiting(answer.task(), label_of, [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(waiting.built(), nullptr) << "an empty box while waiting";
  EXPECT_EQ(waiting.findChild<QLabel*>(), nullptr);
  answer.complete(42);
  // run_pending lets the work queued on the scheduler run before the result is read; no Qt event
  // loop takes part.
  scheduler.run_pending();
  ASSERT_NE(waiting.built(), nullptr);
  EXPECT_EQ(static_cast<QLabel*>(waiting.built())->text(), QStringLiteral("42"));

  runtime::Completer<velmora::Result<int, std::string>> failing(scheduler);
  FutureView<int> failed(failing.task(), label_of, [&](const std::string& line) { log.push_back(line); });
  // The failure is an ordinary completion whose Result holds an error, not an exception.
  failing.complete(velmora::Result<int, std::string>(velmora::err(std::string("no answer"))));
  scheduler.run_pending();
  EXPECT_EQ(failed.built(), nullptr) << "a failure leaves the empty box";
  // A single entry also shows that the successful view before it, which writes to the same log,
  // logged nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"no answer"}));

  // A view that goes while it waits ends its wait: the late value builds nothing.
  runtime::Completer<velmora::Result<int, std::string>> late(scheduler);
  auto gone = std::make_unique<FutureView<int>>(late.task(), label_of, nullptr);
  // The order is the point: the view goes first and the value comes after, so run_pending meets a
  // wait whose view no longer exists.
  gone.reset();
  late.complete(7);
  scheduler.run_pending();
}

TEST_F(SmallViews, TheResumeWatcherRunsOnlyWhenTheAppBecomesActiveAgain) {
  QObject owner;
  int resumed = 0;
  // The owner is passed as parent, and the pointer is kept because the test calls stateChanged
  // itself instead of changing the real application state.
  auto* watcher = new ResumeWatcher(&owner, [&] { ++resumed; });
  // The rows build on one another, as one watcher sees them all. A second Active in a row adds
  // nothing (1 stays 1), and going through Suspended and Inactive before Active counts as one
  // return, from 2 to 3.
  const struct {
    Qt::ApplicationState state;
    int resumed_after;
  } steps[] = {{Qt::ApplicationInactive, 0}, {Qt::ApplicationActive, 1}, {Qt::ApplicationActive, 1},
               {Qt::ApplicationHidden, 1},   {Qt::ApplicationActive, 2}, {Qt::ApplicationSuspended, 2},
               {Qt::ApplicationInactive, 2}, {Qt::ApplicationActive, 3}};
  for (const auto& step : steps) {
    watcher->stateChanged(step.state);
    EXPECT_EQ(resumed, step.resumed_after) << step.state;
  }
}

TEST_F(SmallViews, TheNetworkErrorViewShowsTheTipUnlessTheServerAnsweredWithAnError) {
  runtime::Observable<std::string> error("timed out");
  bool server_error = false;
  int retries = 0;
  NetworkErrorView view(error, [&] { return server_error; }, [&] { ++retries; },
                        [](const std::string& key) { return "T(" + key + ")"; });
  EXPECT_FALSE(view.tip()->isHidden());
  EXPECT_EQ(view.tip()->text(), QStringLiteral("T(network_error_tip)"));
  EXPECT_EQ(view.error()->text(), QStringLiteral("timed out"));
  EXPECT_EQ(view.error()->font().pixelSize(), 11);
  EXPECT_TRUE(view.error()->textInteractionFlags() & Qt::TextSelectableByMouse);
  view.findChild<QPushButton*>(QStringLiteral("networkErrorRetry"))->click();
  EXPECT_EQ(retries, 1);
  // This must change before error.set: the view cannot watch a plain bool, so the new error is its
  // occasion to ask again.
  server_error = true;
  error.set("401");
  EXPECT_TRUE(view.tip()->isHidden());
  EXPECT_EQ(view.error()->text(), QStringLiteral("401"));
}

// An error may be the body of an HTTP answer (an error page): the banner and the network-error view show it as
// text, tags and entities as they are.
TEST_F(SmallViews, ErrorsAreShownAsTextNotAsMarkup) {
  // The page holds tags as well as entities, so a label that merely strips tags or merely decodes
  // &lt; would still be caught.
  const std::string page = "<html><body><h1>502 Bad Gateway</h1>&lt;nginx&gt;</body></html>";
  runtime::Observable<std::string> error(page);
  runtime::Observable<bool> loading(false);
  ErrorBanner banner(MyTheme::lightTheme(), error, loading, [] {}, [](const std::string& key) { return key; });
  NetworkErrorView view(error, [] { return true; }, [] {}, [](const std::string& key) { return key; });
  // The banner's tooltip, drawn as rich text whenever it looks like markup, shows the same characters.
  const QString tooltip = banner.text()->toolTip();
  QTextDocument drawn;
  drawn.setHtml(tooltip);
  // Qt decides by mightBeRichText whether a tooltip is drawn as markup. If it is, the drawn text
  // is compared, otherwise the string itself, so escaping and plain text both pass as long as the
  // reader sees the page's characters.
  EXPECT_EQ((Qt::mightBeRichText(tooltip) ? drawn.toPlainText() : tooltip).toStdString(), page);
  for (QLabel* label : {banner.text(), view.error()}) {
    EXPECT_EQ(label->text(), QString::fromStdString(page));
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    // Without wrapping the size hint is that of unbroken lines. A label that read the tags as
    // markup would leave them out and come out narrower than the full text.
    label->setWordWrap(false);
    EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(label->text()))
        << label->objectName().toStdString() << ": the tags are drawn as characters";
  }
}

TEST_F(SmallViews, RemoteBlockSwallowsPointerAndFocusOnlyWhileBlocked) {
  runtime::Observable<bool> block(false);
  int enters = 0;
  auto* settings = new QWidget();
  auto* field = new QLineEdit(settings);
  // The field covers x from 10 to 110 and y from 10 to 34, so the probe point (20, 20) used below
  // falls on it.
  field->setGeometry(10, 10, 100, 24);
  RemoteBlock view(block, settings, true, [&] { ++enters; });
  view.resize(300, 200);
  view.show();
  // The event loop gets some passes after show so that the layout has placed the settings before
  // childAt looks for them.
  velmora::testing_qt::spin_turns();
  EXPECT_EQ(view.childAt(20, 20), field) << "not blocked: the pointer reaches the settings";
  // Kept before blocking, so that the end of the test can demand the very same policy back and not
  // just some focus.
  const Qt::FocusPolicy policy = field->focusPolicy();
  block.set(true);
  EXPECT_EQ(view.childAt(20, 20), view.shield()) << "blocked: the shield takes the pointer";
  EXPECT_EQ(field->focusPolicy(), Qt::NoFocus) << "no keyboard focus while blocked";
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);
  // The count is taken relative to this moment, so an enter caused by showing the view does not
  // disturb the check.
  const int before = enters;
  QApplication::sendEvent(&view, &enter);
  EXPECT_EQ(enters, before + 1) << "entering asks whether to block";
  // The view writes the observable itself here, so the owner's value and the shield change
  // together, and the focus policy is restored by the same step.
  QApplication::sendEvent(&view, &leave);
  EXPECT_FALSE(block.get()) << "leaving clears the block";
  EXPECT_TRUE(view.shield()->isHidden());
  EXPECT_EQ(field->focusPolicy(), policy) << "the focus comes back with the pointer";
}

}  // namespace
}  // namespace velmora::ui::common::views
