#pragma once
// The peer area of the home page: the switch bar of the shown tabs in the user's order (the current one checked)
// over the current tab's content. A click makes a tab current and stores it; the peer tab model's changes (hidden,
// shown or moved tabs) rebuild the bar. Tab names are plain text.

#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QHBoxLayout;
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
  };

  explicit PeerTabsView(Deps deps, QWidget* parent = nullptr);

  // The switch bar's buttons in their order, and the tab each stands for.
  std::vector<std::pair<QToolButton*, int>> buttons() const { return buttons_; }
  QWidget* currentContent() const;

 private:
  void rebuild();

  Deps deps_;
  QHBoxLayout* bar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  std::vector<std::pair<QToolButton*, int>> buttons_;
  runtime::Subscription changed_;
};

}  // namespace velmora::ui::desktop::pages
