// Text through the local input method, with Qt's input-method events offscreen (no input-method engine runs
// here): a composition is held and nothing is sent, a commit is sent once, an empty update sends nothing, and
// input that is no longer allowed or a view without the focus closes the connection and sends nothing.

#include <QApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <gtest/gtest.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_mac_text_input.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Sends what an input method sends: a preedit (the composing text) and a committed text.
void input_method(QWidget& view, const QString& commit, const QString& preedit = {}) {
  QInputMethodEvent event(preedit, {});
  event.setCommitString(commit);
  QCoreApplication::sendEvent(&view, &event);
}

TEST(VelmoraMacTextInput, OnlyCommittedTextReachesTheSessionAndOnlyWhileAllowed) {
  velmora::testing_qt::qt_app();
  QWidget view;
  view.setFocusPolicy(Qt::StrongFocus);
  view.show();
  QApplication::setActiveWindow(&view);
  view.setFocus();
  QCoreApplication::processEvents();
  ASSERT_TRUE(view.hasFocus());
  bool allowed = true;
  std::vector<std::string> sent;
  VelmoraMacTextInput input(&view, [&] { return allowed; }, [&](const std::string& text) { sent.push_back(text); });
  EXPECT_TRUE(input.connected());
  EXPECT_TRUE(view.testAttribute(Qt::WA_InputMethodEnabled));
  EXPECT_EQ(view.accessibleName(), QString::fromUtf8(VelmoraMacTextInput::kAccessibleName));

  struct Step {
    QString commit, preedit;
    std::vector<std::string> sent;
    std::string composing;
  };
  const std::vector<Step> steps = {
      {{}, QStringLiteral("ni"), {}, "ni"},
      {{}, QStringLiteral("ni'hao"), {}, "ni'hao"},
      {QStringLiteral("你好"), {}, {"你好"}, ""},
      {{}, {}, {"你好"}, ""},
      {QStringLiteral("a"), {}, {"你好", "a"}, ""},
      {QStringLiteral("们"), QStringLiteral("d"), {"你好", "a", "们"}, "d"},
  };
  for (const Step& step : steps) {
    input_method(view, step.commit, step.preedit);
    EXPECT_EQ(sent, step.sent) << step.commit.toStdString() << "|" << step.preedit.toStdString();
    EXPECT_EQ(input.composing(), step.composing);
  }
  QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImSurroundingText);
  QCoreApplication::sendEvent(&view, &query);
  EXPECT_TRUE(query.value(Qt::ImEnabled).toBool());
  EXPECT_EQ(query.value(Qt::ImSurroundingText).toString(), QString());

  // No longer allowed (a blocking dialog, the permission gone): the update closes and nothing is sent.
  allowed = false;
  input_method(view, QStringLiteral("x"));
  EXPECT_FALSE(input.connected());
  EXPECT_EQ(sent.size(), 3u);
  allowed = true;
  input.sync();
  EXPECT_TRUE(input.connected());
  // Losing the focus closes it too.
  view.clearFocus();
  QCoreApplication::processEvents();
  EXPECT_FALSE(input.connected());
  EXPECT_FALSE(view.testAttribute(Qt::WA_InputMethodEnabled));
  input_method(view, QStringLiteral("y"));
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
