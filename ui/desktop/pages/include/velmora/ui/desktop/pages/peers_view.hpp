#pragma once
// One peer tab's list: the tab's `Peers` filtered, sorted and searched (models::matchPeers), shown by a QListView
// as rows (list layout) or wrapped cards (grid and tile layouts) painted by one delegate, so that only the cards on
// screen are painted; the cards on screen are the visible set the online queries ask for. An empty source shows the
// tab's tip. Texts from peers are painted as plain text.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/models/peer_list_rules.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/models/peers_view_queries.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLabel;
class QListView;
class QStackedWidget;

namespace velmora::ui::desktop::pages {

enum class PeerCardLayout { list, grid, tile };

// The shown peers as rows of a Qt item model (Qt::DisplayRole: the shown name; the roles below for the rest).
class PeerListItemModel final : public QAbstractListModel {
 public:
  enum Role { IdRole = Qt::UserRole + 1, OnlineRole, HostRole, UserRole, PlatformRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  void setPeers(std::vector<common::rvks::Peer> peers);
  const std::vector<common::rvks::Peer>& peers() const { return peers_; }

 private:
  std::vector<common::rvks::Peer> peers_;
};

// Paints one peer in the list, grid or tile layout.
class PeerCardDelegate final : public QStyledItemDelegate {
 public:
  explicit PeerCardDelegate(PeerCardLayout layout, QObject* parent = nullptr)
      : QStyledItemDelegate(parent), layout_(layout) {}
  void setLayout(PeerCardLayout layout) { layout_ = layout; }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  PeerCardLayout layout_;
};

// The card sizes of the three layouts and the gaps between them.
QSize peer_card_size(PeerCardLayout layout);

class PeersView final : public QWidget {
 public:
  struct Deps {
    models::Peers* source = nullptr;
    models::PeerTabIndex tab = models::PeerTabIndex::recent;
    std::function<bool(const common::rvks::Peer&)> filter;
    runtime::Observable<std::string>* searchText = nullptr;
    runtime::Observable<std::string>* sortType = nullptr;
    std::function<void(const std::string&)> storeSortType;
    models::PeerTabModel* tabs = nullptr;
    PeerCardLayout layout = PeerCardLayout::grid;
    models::PeersViewQueries::Deps queries;
    // Asks the core to send the source's list again (the core-backed tabs, at every build of the view).
    std::function<void()> requestLoad;
    std::function<std::string(const std::string&)> translate;
  };

  explicit PeersView(Deps deps, QWidget* parent = nullptr);
  ~PeersView() override;

  void setCardLayout(PeerCardLayout layout);
  QListView* listView() const { return list_; }
  PeerListItemModel* itemModel() const { return model_; }
  // The tip shown for an empty source, or "" while the list shows.
  std::string shownTip() const;
  models::PeersViewQueries& queries() { return *queries_; }
  // The tip's translation key of a source by its load event name.
  static std::string emptyTipKey(const std::string& loadEventName);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // The window's focus: the periodic online queries pause without it and may repeat again when it comes back.
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void reportVisibility();

  Deps deps_;
  QStackedWidget* stack_ = nullptr;
  QLabel* tip_ = nullptr;
  QListView* list_ = nullptr;
  PeerListItemModel* model_ = nullptr;
  PeerCardDelegate* delegate_ = nullptr;
  std::unique_ptr<models::PeersViewQueries> queries_;
  std::set<std::string> onScreen_;
  runtime::Subscription sourceChanged_, searchChanged_, sortChanged_;
};

}  // namespace velmora::ui::desktop::pages
