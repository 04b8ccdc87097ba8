#pragma once
// The peer area of the home page: the switch bar of the shown tabs in the user's order (the current one checked)
// and the current tab's tools (search, refresh on the account tabs, select, card layout, sort except on the recent
// tab), or in multi-selection mode the selection bar (count, Select All, Close), over the current tab's content. A
// click makes a tab current and stores it; the peer tab model's changes rebuild the bar. Texts are plain.

#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QHBoxLayout;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QToolButton;

namespace velmora::ui::desktop::pages {

class PeerTabsView final : public QWidget {
 public:
  struct Deps {
    models::PeerTabModel* tabs = nullptr;
    // Each tab's content by tab index (owned by the view once given); none: an empty area.
    std::array<QWidget*, models::kPeerTabCount> content{};
    // Stores the clicked tab ("peer-tab-index").
    std::function<void(int tab)> storeCurrentTab;
    // A selected tab's load with the hint (the account tabs read the server when never read); without the hint
    // (the refresh button) a forced one.
    std::function<void(int tab, bool hint)> load;
    // The tools: the window-wide search text and sort type, the card layout and their stores.
    runtime::Observable<std::string>* searchText = nullptr;
    runtime::Observable<std::string>* sortType = nullptr;
    std::function<void(const std::string&)> storeSortType;
    PeerCardLayout layout = PeerCardLayout::grid;
    std::function<void(PeerCardLayout)> storeLayout;
    std::function<std::string(const std::string&)> translate;
    // The selection bar's actions (the caller confirms, acts and ends the mode); none: the action is not offered.
    std::function<void(models::PeerTabIndex tab, std::vector<std::string> ids)> deleteSelected;
    std::function<void(std::vector<std::string> ids)> addToFavourites;
  };

  explicit PeerTabsView(Deps deps, QWidget* parent = nullptr);

  // The switch bar's buttons in their order, and the tab each stands for.
  std::vector<std::pair<QToolButton*, int>> buttons() const { return buttons_; }
  QWidget* currentContent() const;
  // The tab's selection as the switch bar's click makes it.
  void handleTabSelection(int tab);
  // The tools of the current tab and the multi-selection bar (found by object name in tests).
  QLineEdit* searchField() const { return search_; }
  PeerCardLayout cardLayout() const { return layout_; }
  void setCardLayout(PeerCardLayout layout);
  // The card layout a stored "peer-card-ui-type" names (0 grid, 1 tile, another number list); none for a text that
  // is no number.
  static std::optional<PeerCardLayout> storedLayout(const std::string& text);
  // The tab-visibility menu a right click on the switch bar opens: one checkable entry per tab the build allows,
  // in the tabs' order (the caller owns the menu).
  QMenu* visibilityMenu();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void rebuild();
  std::string tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }

  Deps deps_;
  QHBoxLayout* bar_ = nullptr;
  QHBoxLayout* tools_ = nullptr;
  QLineEdit* search_ = nullptr;
  PeerCardLayout layout_ = PeerCardLayout::grid;
  QStackedWidget* stack_ = nullptr;
  std::vector<std::pair<QToolButton*, int>> buttons_;
  runtime::Subscription changed_;
};

}  // namespace velmora::ui::desktop::pages
