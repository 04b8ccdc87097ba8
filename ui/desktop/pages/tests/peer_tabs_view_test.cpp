// The peer area's switch bar offscreen: the shown tabs in their order with the current one checked and its content
// shown, a click storing and showing its tab, hidden tabs leaving the bar, names as plain text.

#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class PeerTabsViewTest : public testing_qt::WithQtApp, public ::testing::Test {};

TEST_F(PeerTabsViewTest, TheBarFollowsTheModelAndAClickStoresTheTab) {
  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> options{{"peer-tab-order", "[3,0,1,2,4]"}};
  models::PeerTabModel::Deps md;
  md.scheduler = &scheduler;
  md.localUiOption = [&](const std::string& key) { return options.count(key) ? options[key] : std::string(); };
  md.setLocalUiOption = [&](const std::string& key, const std::string& value) { options[key] = value; };
  md.disableGroupPanel = true;
  md.translate = [](const std::string& key) { return key == "Favorites" ? "<i>Fav</i>" : key; };
  models::PeerTabModel tabs(std::move(md));

  PeerTabsView::Deps d;
  d.tabs = &tabs;
  std::array<QLabel*, models::kPeerTabCount> labels{};
  for (int i = 0; i < models::kPeerTabCount; ++i) {
    labels[static_cast<std::size_t>(i)] = new QLabel(QString::number(i));
    d.content[static_cast<std::size_t>(i)] = labels[static_cast<std::size_t>(i)];
  }
  std::vector<int> stored;
  d.storeCurrentTab = [&](int tab) { stored.push_back(tab); };
  PeerTabsView view(std::move(d));

  auto shown = [&] {
    std::vector<int> out;
    for (const auto& [button, tab] : view.buttons()) out.push_back(tab);
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<int>{3, 0, 1, 2})) << "the group tab is not allowed";
  EXPECT_EQ(view.currentContent(), labels[0]);
  EXPECT_TRUE(view.buttons()[1].first->isChecked());
  EXPECT_EQ(view.buttons()[2].first->text().toStdString(), "<i>Fav</i>");
  EXPECT_EQ(view.buttons()[2].first->toolTip().toStdString(), "&lt;i&gt;Fav&lt;/i&gt;");

  view.buttons()[0].first->click();
  EXPECT_EQ(stored, (std::vector<int>{3}));
  EXPECT_EQ(tabs.currentTab(), 3);
  EXPECT_EQ(view.currentContent(), labels[3]);
  EXPECT_TRUE(view.buttons()[0].first->isChecked());
  EXPECT_FALSE(view.buttons()[1].first->isChecked());

  tabs.setTabVisible(3, false);
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(view.currentContent(), labels[0]) << "hiding the current tab shows the first one left";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
