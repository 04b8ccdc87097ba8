// The accessible-devices tab's states and its refresh tool, offscreen.

#include "velmora/ui/desktop/pages/group_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QMouseEvent>
#include <QPushButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// Each case leaves later conditions set to prove the order of checks. "  " with a network error
// and a running load still gives login, so a blank user name counts as logged out. For ada, the
// error beats the load, and a load shows progress only while the lists are empty; with data
// present the body stays up during a reload.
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

// Drives one view through its states by changing the observables alone. The view gets pointers to
// them, so they are declared before it and outlive it.
TEST(GroupPageTest, TheViewShowsEachState) {
  velmora::testing_qt::qt_app();
  runtime::Observable<std::string> user(""), network(""), error("");
  runtime::Observable<bool> loading(false);
  int retries = 0;
  GroupPageDeps deps;
  deps.theme = common::MyTheme::lightTheme();
  deps.userName = &user;
  deps.networkError = &network;
  deps.loading = &loading;
  deps.loadError = &error;
  deps.retry = [&] { ++retries; };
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
  // The cast checks which widget class is on display; the assert after it stops the test before a
  // null pointer is used.
  auto* failure = dynamic_cast<common::views::NetworkErrorView*>(view.shown());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->tip()->text(), QStringLiteral("T(network_error_tip)"));
  EXPECT_EQ(failure->error()->text(), QStringLiteral("connection refused"));
  failure->findChild<QPushButton*>(QStringLiteral("networkErrorRetry"))->click();
  EXPECT_EQ(retries, 1);

  // The error has to go first, since it outranks loading and would keep the error view up.
  network.set("");
  loading.set(true);
  EXPECT_EQ(view.content(), GroupPageContent::progress);
  loading.set(false);
  EXPECT_EQ(view.content(), GroupPageContent::body);
  auto* banner = view.shown()->findChild<common::views::ErrorBanner*>();
  ASSERT_NE(banner, nullptr);
  // isHidden() reads the banner's own hidden flag, whereas isVisible() would also depend on its
  // parents being shown.
  EXPECT_TRUE(banner->isHidden());
  error.set("forbidden");
  EXPECT_FALSE(banner->isHidden());
  // Closing writes "" back into the shared observable, so the error is cleared for its other
  // readers too, not just hidden in this banner.
  banner->findChild<QPushButton*>(QStringLiteral("errorClose"))->click();
  EXPECT_EQ(error.get(), "");
  EXPECT_TRUE(banner->isHidden());
  EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("groupRefresh")), nullptr)
      << "the refresh tool is the peer area bar's, not the page's";
}


using common::rvks::DeviceGroupPayload;
using common::rvks::Peer;
using common::rvks::UserPayload;

UserPayload user_of(const char* name, const char* display) {
  UserPayload u;
  u.name = name;
  u.displayName = display;
  return u;
}

// A device refers to its user by login name and to its group by group name, both plain strings
// that may match nothing in the lists.
Peer device(const char* id, const char* login, const char* group) {
  Peer p;
  p.id = id;
  p.loginName = login;
  p.deviceGroupName = group;
  return p;
}

// Flattens each row to one string, such as "U:bob*" for the logged-in user bob, so a single
// comparison covers kind, label, badge and order.
std::vector<std::string> labels(const std::vector<AccessibleItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back((item.deviceGroup ? "G:" : "U:") + item.label + (item.me ? "*" : ""));
  return out;
}

// The name bob is both a group and a user, two users share the display name Alex, bob's display
// name is blank, and zoë's display name is Greek. Unfiltered rows are groups 0 and 1, then users 2
// to 5, which later tests index directly.
AccessibleState sample() {
  AccessibleState s;
  s.deviceGroups = {DeviceGroupPayload{"bob"}, DeviceGroupPayload{"Ops"}};
  s.users = {user_of("alex1", "Alex"), user_of("alex2", "Alex"), user_of("bob", "   "), user_of("zoë", "Ζωή")};
  return s;
}

TEST(GroupPageTest, TheLeftListHoldsGroupsThenUsersAndTellsSharedDisplayNamesApart) {
  AccessibleState s = sample();
  EXPECT_EQ(labels(accessible_items(s, "bob")),
            (std::vector<std::string>{"G:bob", "G:Ops", "U:Alex (@alex1)", "U:Alex (@alex2)", "U:bob*", "U:Ζωή"}))
      << "a blank display name lists the login name; the logged-in user carries the badge";
  struct Case {
    const char* search;
    std::vector<std::string> shown;
  };
  // The "(@login)" suffix depends on the rows left after the search, not on the whole user list. A
  // search looks at login names as well as display names: "o" finds zoë by login, as the Greek
  // label has no Latin o.
  for (const Case& c : {Case{"alex2", {"U:Alex"}},           // one Alex left: no login name
                        Case{"ALEX", {"U:Alex (@alex1)", "U:Alex (@alex2)"}},
                        Case{"ΖΩ", {"U:Ζωή"}},               // non-ASCII lower case on both sides
                        Case{"o", {"G:bob", "G:Ops", "U:bob", "U:zoë"}},
                        Case{"nobody", {}}}) {
    s.search = c.search;
    std::vector<std::string> want;
    // The row is found by its login name but labelled with its display name, so the expected text
    // is swapped here.
    for (const auto& w : c.shown) want.push_back(w == "U:zoë" ? "U:Ζωή" : w);
    EXPECT_EQ(labels(accessible_items(s, "")), want) << c.search;
  }
}

// Highlighting compares kind and name, while the click that clears compares the name alone.
// Clicking user bob with group bob selected therefore gives {false, ""}: the clicked row's kind
// with an empty name.
TEST(GroupPageTest, AClickSelectsItsRowAndASecondClickOnTheSameNameClearsIt) {
  AccessibleState s = sample();
  s.selectedIsGroup = true;
  s.selected = "bob";
  const std::vector<AccessibleItem> items = accessible_items(s, "");
  EXPECT_TRUE(items[0].selected);
  EXPECT_FALSE(items[4].selected) << "the user bob is not the selected group bob";
  EXPECT_EQ(click_accessible_item(items[4], s.selected), (AccessibleSelection{false, ""}))
      << "the user named like the selected group clears the selection";
  EXPECT_EQ(click_accessible_item(items[1], s.selected), (AccessibleSelection{true, "Ops"}));
  // The selection stores the login name alex1, not the label "Alex (@alex1)", because devices are
  // matched by login name.
  EXPECT_EQ(click_accessible_item(items[2], ""), (AccessibleSelection{false, "alex1"}));
}

TEST(GroupPageTest, DevicesFollowTheSearchThenTheSelection) {
  AccessibleState s = sample();
  // Device 3 belongs to a user and device 4 to a group that the sample does not list; both still
  // show while there is no search or selection.
  const std::vector<Peer> devices = {device("1", "alex1", "Ops"), device("2", "bob", ""), device("3", "ghost", "bob"),
                                     device("4", "alex2", "unknown")};
  // Captures s by reference, so each call sees the search and selection set just before it.
  auto shown = [&] {
    std::string ids;
    for (const auto& d : devices) ids += accessible_peer_shown(s, d) ? d.id : "";
    return ids;
  };
  EXPECT_EQ(shown(), "1234");
  s.search = "ops";
  EXPECT_EQ(shown(), "1") << "a group that matches and exists";
  s.search = "unknown";
  EXPECT_EQ(shown(), "") << "a device group the account does not list does not match";
  s.search = "Alex";
  EXPECT_EQ(shown(), "14");
  s.search = "";
  // selectedIsGroup is still false, so bob means the login name and device 2 shows. Setting the
  // flag below turns the same name into the group, which holds device 3.
  s.selected = "bob";
  EXPECT_EQ(shown(), "2") << "a user is matched by the login name";
  s.selectedIsGroup = true;
  EXPECT_EQ(shown(), "3");
}

TEST(GroupPageTest, TheBodyTypesClicksAndRefiltersThroughTheObservables) {
  velmora::testing_qt::qt_app();
  runtime::Observable<std::vector<DeviceGroupPayload>> groups({DeviceGroupPayload{"bob"}});
  runtime::Observable<std::vector<UserPayload>> users({user_of("ada", "Ada <b>L</b>"), user_of("bob", "")});
  runtime::Observable<bool> isGroup(false);
  runtime::Observable<std::string> selected(""), search("");
  int refilters = 0;
  GroupBodyDeps deps;
  deps.theme = common::MyTheme::lightTheme();
  deps.deviceGroups = &groups;
  deps.users = &users;
  deps.isSelectedDeviceGroup = &isGroup;
  deps.selectedName = &selected;
  deps.searchText = &search;
  deps.myName = [] { return std::string("ada"); };
  deps.refilter = [&] { ++refilters; };
  GroupBodyView body(std::move(deps));
  body.resize(500, 300);
  body.show();
  ASSERT_EQ(body.itemList()->count(), 3);
  QWidget* ada = body.itemList()->itemWidget(body.itemList()->item(1));
  ASSERT_NE(ada, nullptr);
  auto* label = ada->findChild<QLabel*>(QStringLiteral("itemLabel"));
  // A QLabel left on its default format would detect the tags and render them as rich text.
  EXPECT_EQ(label->textFormat(), Qt::PlainText) << "names from the server are plain text";
  EXPECT_EQ(label->text(), QStringLiteral("Ada <b>L</b>"));
  EXPECT_NE(ada->findChild<QLabel*>(QStringLiteral("meBadge")), nullptr);
  EXPECT_EQ(body.itemList()->itemWidget(body.itemList()->item(2))->findChild<QLabel*>(QStringLiteral("meBadge")),
            nullptr);
  // Each row ends with a line 0.7 wide, 12 from the edges: drawn on the bottom pixel row only, not at the edges.
  {
    QImage row(ada->size(), QImage::Format_ARGB32);
    row.fill(Qt::white);
    // DrawChildren without DrawWindowBackground leaves out the row's own background, so the white
    // fill stays and a changed pixel means something was drawn there.
    ada->render(&row, QPoint(), QRegion(), QWidget::DrawChildren);
    const int bottom = row.height() - 1;
    EXPECT_NE(row.pixel(row.width() / 2, bottom), qRgb(255, 255, 255)) << "the line";
    EXPECT_EQ(row.pixel(5, bottom), qRgb(255, 255, 255)) << "12 from the left edge";
    EXPECT_EQ(row.pixel(row.width() - 5, bottom), qRgb(255, 255, 255)) << "12 from the right edge";
    EXPECT_EQ(row.pixel(row.width() / 2, bottom - 3), qRgb(255, 255, 255)) << "a thin line";
  }

  body.clickItem(0);
  EXPECT_TRUE(isGroup.get());
  EXPECT_EQ(selected.get(), "bob");
  // A lower bound only: a click changes both the kind and the name, and the test does not fix how
  // many refilters that takes.
  EXPECT_GE(refilters, 1);
  body.clickItem(2);
  EXPECT_FALSE(isGroup.get());
  EXPECT_EQ(selected.get(), "") << "the user bob after the group bob clears";
  // The name is empty after the previous click, so this same row now selects instead of clearing.
  body.clickItem(2);
  EXPECT_EQ(selected.get(), "bob");

  // Taken after the clicks, so the later comparison counts only refilters caused by typing. The
  // selection is bob at this point, which makes its clearing visible.
  const int before = refilters;
  body.searchField()->setFocus();
  QTest::keyClicks(body.searchField(), QStringLiteral("a"));
  EXPECT_EQ(search.get(), "a");
  EXPECT_EQ(selected.get(), "") << "typing drops the selection";
  EXPECT_GT(refilters, before);
  EXPECT_EQ(body.itemList()->count(), 1) << "only ada matches";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
