// The connection page's remote-ID box: typed digits regrouped with the caret kept, Enter and "Connect" starting a
// remote-desktop connection to the id without spaces, the menu's four other kinds, the registered controller
// showing an id set from elsewhere, and the last remote id the core keeps read into an empty field.

#include "velmora/ui/desktop/pages/remote_id_box.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class RemoteIdBoxTest : public testing_qt::WithQtApp, public bridge::testing::CoreFixture {
 protected:
  void TearDown() override {
    box.reset();
    CoreFixture::TearDown();
  }
  void make(bridge::ParlaneImpl* core = nullptr) {
    RemoteIdBox::Deps d;
    d.translate = [](const std::string& key) { return key; };
    d.connect = [this](const std::string& id, ConnectKind kind) { connects.emplace_back(id, kind); };
    d.registry = &registry;
    d.core = core;
    box = std::make_unique<RemoteIdBox>(std::move(d));
    box->show();
  }
  runtime::ObjectRegistry registry;
  std::unique_ptr<RemoteIdBox> box;
  std::vector<std::pair<std::string, ConnectKind>> connects;
};

TEST(RemoteIdText, TrimRemovesOnlyPlainSpaces) {
  EXPECT_EQ(trimID(" 123 456\t789\u00a0"), "123456\t789\u00a0");
  IDTextEditingController c;
  c.setId("123456789");
  EXPECT_EQ(c.text.text(), "123 456 789");
  EXPECT_EQ(c.id(), "123456789");
  c.setId("abc def");
  EXPECT_EQ(c.text.text(), "abc def") << "a value that is no number stays as given";
}

TEST_F(RemoteIdBoxTest, TypedDigitsAreRegroupedAndEnterConnectsToTheIdWithoutSpaces) {
  make();
  box->field()->setFocus();
  QTest::keyClicks(box->field(), "123456789");
  EXPECT_EQ(box->field()->text().toStdString(), "123 456 789");
  EXPECT_EQ(box->field()->cursorPosition(), 11) << "the caret stays after the last typed digit";
  EXPECT_EQ(box->controller().text.text(), "123 456 789");
  // A digit typed in the middle keeps the caret after it.
  box->field()->setCursorPosition(1);
  QTest::keyClicks(box->field(), "0");
  EXPECT_EQ(box->field()->text().toStdString(), "1 023 456 789");
  EXPECT_EQ(box->field()->text().left(box->field()->cursorPosition()).toStdString(), "1 0");
  QTest::keyClick(box->field(), Qt::Key_Return);
  box->connectButton()->click();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0], std::make_pair(std::string("1023456789"), ConnectKind::remoteDesktop));
  EXPECT_EQ(connects[1], connects[0]);
}

TEST_F(RemoteIdBoxTest, TheMenuOffersTheOtherKindsInOrder) {
  make();
  box->controller().setId("987654321");
  EXPECT_EQ(box->field()->text().toStdString(), "987 654 321") << "an id set from elsewhere is shown";
  // Focus: the hint goes and the whole text is selected; leaving brings the hint back.
  EXPECT_EQ(box->field()->placeholderText().toStdString(), "Enter Remote ID");
  box->activateWindow();
  box->field()->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(testing_qt::spin_until([&] { return box->field()->selectedText() == box->field()->text(); }));
  EXPECT_TRUE(box->field()->placeholderText().isEmpty());
  box->connectButton()->setFocus();
  ASSERT_TRUE(testing_qt::spin_until([&] { return !box->field()->hasFocus(); }));
  EXPECT_EQ(box->field()->placeholderText().toStdString(), "Enter Remote ID");
  const std::vector<ConnectKind> kinds{ConnectKind::fileTransfer, ConnectKind::viewCamera, ConnectKind::terminal,
                                       ConnectKind::tcpTunneling};
  const std::vector<std::string> labels{"Transfer file", "View camera", "Terminal (beta)", "TCP tunneling"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    box->moreButton()->click();
    QMenu* menu = box->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(box->moreButton()->arrowType(), Qt::UpArrow) << "the arrow turns while the menu is open";
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    for (int a = 0; a < 4; ++a) EXPECT_EQ(actions[a]->text().toStdString(), labels[static_cast<std::size_t>(a)]);
    actions[static_cast<int>(i)]->trigger();
    menu->close();
    ASSERT_TRUE(testing_qt::spin_until([&] { return box->menu() == nullptr; }));
    EXPECT_EQ(box->moreButton()->arrowType(), Qt::DownArrow);
  }
  ASSERT_EQ(connects.size(), 4u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(connects[i], std::make_pair(std::string("987654321"), kinds[i]));
  }
  // The registry holds this box's controller while it lives, and a connection made elsewhere shows here.
  auto registered = registry.find<IDTextEditingController>();
  ASSERT_EQ(registered.get(), &box->controller());
  registered->text.setText("111 222 333");
  EXPECT_EQ(box->field()->text().toStdString(), "111 222 333");
  box.reset();
  EXPECT_EQ(registry.find<IDTextEditingController>(), nullptr);
}

TEST_F(RemoteIdBoxTest, AnEmptyFieldShowsTheLastRemoteIdTheCoreKeeps) {
  ASSERT_TRUE(impl->sessionAddSync(bridge::SessionId::random(), "555666777", false, false, false, false, false, "",
                                   false, "", false, {}));
  make(impl.get());
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return box->field()->text() == "555 666 777";
  })) << box->field()->text().toStdString();
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
