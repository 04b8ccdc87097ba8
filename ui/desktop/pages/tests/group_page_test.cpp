// The accessible-devices tab's states and its refresh tool, offscreen.

#include "velmora/ui/desktop/pages/group_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"

namespace velmora::ui::desktop::pages {
namespace {

TEST(GroupPageTest, ContentFollowsTheUserTheNetworkErrorAndTheFirstPull) {
  struct Case {
    const char* user;
    const char* network;
    bool loading, empty;
    GroupPageContent content;
  };
  for (const Case& c : {Case{"", "", false, true, GroupPageContent::login},
                        Case{"  ", "down", true, true, GroupPageContent::login},
                        Case{"ada", "down", true, true, GroupPageContent::networkError},
                        Case{"ada", "", true, true, GroupPageContent::progress},
                        Case{"ada", "", true, false, GroupPageContent::body},
                        Case{"ada", "", false, true, GroupPageContent::body}}) {
    EXPECT_EQ(group_page_content(c.user, c.network, c.loading, c.empty), c.content)
        << c.user << "|" << c.network << "|" << c.loading << c.empty;
  }
}

TEST(GroupPageTest, TheViewShowsEachStateAndItsToolSpinsWhileThePullRuns) {
  velmora::testing_qt::qt_app();
  runtime::Observable<std::string> user(""), network(""), error("");
  runtime::Observable<bool> loading(false);
  int retries = 0, pulls = 0;
  GroupPageDeps deps;
  deps.theme = common::MyTheme::lightTheme();
  deps.userName = &user;
  deps.networkError = &network;
  deps.loading = &loading;
  deps.loadError = &error;
  deps.retry = [&] { ++retries; };
  deps.pull = [&] { ++pulls; };
  deps.translate = [](const std::string& key) { return "T(" + key + ")"; };
  GroupPageView view(std::move(deps));
  view.resize(500, 400);
  view.show();
  auto* login = view.shown()->findChild<QPushButton*>(QStringLiteral("groupLogin"));
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->text(), QStringLiteral("T(Login)"));
  EXPECT_FALSE(login->isEnabled()) << "no login dialog to open";

  user.set("ada");
  network.set("connection refused");
  ASSERT_EQ(view.content(), GroupPageContent::networkError);
  auto* failure = dynamic_cast<common::views::NetworkErrorView*>(view.shown());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->tip()->text(), QStringLiteral("T(network_error_tip)"));
  EXPECT_EQ(failure->error()->text(), QStringLiteral("connection refused"));
  failure->findChild<QPushButton*>(QStringLiteral("networkErrorRetry"))->click();
  EXPECT_EQ(retries, 1);

  network.set("");
  loading.set(true);
  EXPECT_EQ(view.content(), GroupPageContent::progress);
  auto* tool = dynamic_cast<common::views::RotationButton*>(view.refreshTool());
  ASSERT_NE(tool, nullptr);
  EXPECT_GE(tool->turns(), 1) << "the pull running turns the tool";
  loading.set(false);
  EXPECT_EQ(view.content(), GroupPageContent::body);
  auto* banner = view.shown()->findChild<common::views::ErrorBanner*>();
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isHidden());
  error.set("forbidden");
  EXPECT_FALSE(banner->isHidden());
  banner->findChild<QPushButton*>(QStringLiteral("errorClose"))->click();
  EXPECT_EQ(error.get(), "");
  EXPECT_TRUE(banner->isHidden());

  const int before = tool->turns();
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), tool->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(tool, &release);
  EXPECT_EQ(pulls, 1);
  EXPECT_EQ(tool->turns(), before + 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
