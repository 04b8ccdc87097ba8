#pragma once
// The peer area of the home page: the switch bar of the shown tabs in the user's order (the current one checked; a
// drag moves a tab to a new place) and the current tab's tools (the search, collapsed until clicked; refresh on the
// account tabs; select; card layout; sort except on the recent tab; the tag panel's switch on the address book), or
// in multi-selection mode the selection bar (the bulk actions, count, Select All, Close), over the current tab's
// content. A click makes a tab current and stores it; the peer tab model's changes rebuild the bar. Options the
// build fixes cannot be changed from here. Texts are plain.

#include <QImage>
#include <QVariantAnimation>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/common/small_controls.hpp"
#include "velmora/ui/common/theme_data.hpp"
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
    // The window's theme: the tab icons' colours (its tab bar's) and the tools' hover background.
    common::ThemeData theme;
    // Each tab's content by tab index (owned by the view once given); none: an empty area.
    std::array<QWidget*, models::kPeerTabCount> content{};
    // Stores the clicked tab ("peer-tab-index").
    std::function<void(int tab)> storeCurrentTab;
    // A selected tab's load with the hint (the account tabs read the server when never read); without the hint
    // (the refresh button) a forced one.
    std::function<void(int tab, bool hint)> load;
    // Whether the address book's current book, and the accessible devices, are loading: the refresh tool of the
    // tab spins while its flag is set.
    runtime::Observable<bool>* abLoading = nullptr;
    runtime::Observable<bool>* groupLoading = nullptr;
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
    // Add the selected peers to an address book (offered while the tab leaves a writable book to add to) and
    // replace their tags (offered while the current book has tags).
    std::function<bool(models::PeerTabIndex tab)> canAddToBook;
    std::function<void(std::vector<common::rvks::Peer> peers)> addToBook;
    std::function<bool()> canEditTags;
    std::function<void(std::vector<std::string> ids)> editTags;
    // Whether the build fixes an option ("peer-tab-index", "peer-tab-visible", "peer-card-ui-type").
    std::function<bool(const std::string& key)> optionFixed;
    // The address book's tag panel: hidden or shown, and the switch that stores and flips it.
    runtime::Observable<bool>* hideAbTagsPanel = nullptr;
    std::function<void()> toggleTags;
  };

  explicit PeerTabsView(Deps deps, QWidget* parent = nullptr);

  // The switch bar's buttons in their order, and the tab each stands for.
  std::vector<std::pair<QToolButton*, int>> buttons() const { return buttons_; }
  QWidget* currentContent() const;
  // The tab's selection as the switch bar's click makes it.
  void handleTabSelection(int tab);
  // The tools of the current tab and the multi-selection bar (found by object name in tests).
  QLineEdit* searchField() const { return search_; }
  // The refresh tool's whole turns so far and its angle as now drawn (degrees).
  int refreshTurns() const { return refreshTurns_.turns(); }
  double refreshAngle() const { return refreshAngle_; }
  PeerCardLayout cardLayout() const { return layout_; }
  void setCardLayout(PeerCardLayout layout);
  // The card layout a stored "peer-card-ui-type" names (0 grid, 1 tile, another number list); none for a text that
  // is no number.
  static std::optional<PeerCardLayout> storedLayout(const std::string& text);
  // The tab-visibility menu a right click on the switch bar opens: one checkable entry per tab the build allows,
  // in the tabs' order (the caller owns the menu).
  QMenu* visibilityMenu();
  // The search tool: collapsed to its button, or the field with its close button.
  bool searchExpanded() const { return searchExpanded_; }
  void setSearchExpanded(bool expanded);
  // A tab dragged from its place in the switch bar and dropped before the button at `dropPosition` (the count of
  // buttons, the dragged one included, left of the drop).
  void dropTab(int from, int dropPosition);
  // Where a drop at x (in this view's coordinates) lands among the switch bar's buttons.
  int dropPosition(int x) const;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void rebuild();
  // The icons of the bar's buttons, their hover backgrounds and the current tab's line.
  void decorateButtons();
  // The refresh tool follows the current tab's loading flag; it turns on to its target one turn at a time.
  void followLoading(runtime::Observable<bool>* source);
  void turnRefresh();
  void drawRefreshIcon();
  std::string tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }
  bool fixed(const char* key) const { return deps_.optionFixed && deps_.optionFixed(key); }

  Deps deps_;
  QHBoxLayout* bar_ = nullptr;
  QHBoxLayout* tools_ = nullptr;
  QLineEdit* search_ = nullptr;
  QWidget* searchBox_ = nullptr;
  bool searchExpanded_ = false;
  // The refresh tool lives across rebuilds: its turns go on while the tab's list reloads.
  QToolButton* refresh_ = nullptr;
  QImage refreshImage_;
  common::RefreshTurns refreshTurns_;
  double refreshAngle_ = 0;
  QVariantAnimation refreshSpin_;
  runtime::Observable<bool>* spinSource_ = nullptr;
  runtime::Subscription spinning_;
  QPoint pressAt_;
  int pressedTab_ = -1;
  PeerCardLayout layout_ = PeerCardLayout::grid;
  QStackedWidget* stack_ = nullptr;
  std::vector<std::pair<QToolButton*, int>> buttons_;
  runtime::Subscription changed_, tagsPanel_;
};

}  // namespace velmora::ui::desktop::pages
