#pragma once
// One peer tab's list: the tab's `Peers` filtered, sorted and searched (models::matchPeers), shown by a QListView
// as rows (list layout) or wrapped cards (grid and tile layouts) painted by one delegate, so that only the cards on
// screen are painted; the cards on screen are the visible set the online queries ask for. An empty source shows the
// tab's tip. Texts from peers are painted as plain text.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <QPoint>
#include <cstdint>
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
  enum Role {
    IdRole = Qt::UserRole + 1,
    OnlineRole,
    HostRole,
    UserRole,
    PlatformRole,
    UserLineRole,
    NoteRole,
    TagsRole,
    HasPasswordRole
  };
  // Read at the first card build of the window and kept: user names hidden on every card.
  void setHideUsername(bool hide) { hideUsername_ = hide; }
  void setShowNotes(bool show) { showNotes_ = show; }
  void setTranslate(std::function<std::string(const std::string&)> translate) { translate_ = std::move(translate); }
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  void setPeers(std::vector<common::rvks::Peer> peers);
  const std::vector<common::rvks::Peer>& peers() const { return peers_; }

 private:
  std::vector<common::rvks::Peer> peers_;
  bool hideUsername_ = false;
  bool showNotes_ = false;
  std::function<std::string(const std::string&)> translate_;
};

// Paints one peer in the list, grid or tile layout: at its right end the more button, or in multi-selection mode
// a checkbox (framed at the anchor of a Shift range); the tag dots; a border in the highlight colour under the
// pointer.
class PeerCardDelegate final : public QStyledItemDelegate {
 public:
  explicit PeerCardDelegate(PeerCardLayout layout, QObject* parent = nullptr)
      : QStyledItemDelegate(parent), layout_(layout) {}
  void setLayout(PeerCardLayout layout) { layout_ = layout; }
  void setTabs(const models::PeerTabModel* tabs) { tabs_ = tabs; }
  void setTagColor(std::function<std::int64_t(const std::string&)> tagColor) { tagColor_ = std::move(tagColor); }
  // The address-book list's test of a shared current book: its cards then mark a peer the book holds a password of.
  void setSharedBook(std::function<bool()> sharedBook) { sharedBook_ = std::move(sharedBook); }
  // The key mark of a card: on the address-book tab, in a shared book, for a peer with a password.
  bool showsPasswordMark(const QModelIndex& index) const;
  // Where the more button (or the checkbox) of a card drawn in `card` is.
  static QRect controlRect(PeerCardLayout layout, const QRect& card);
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  PeerCardLayout layout_;
  const models::PeerTabModel* tabs_ = nullptr;
  std::function<std::int64_t(const std::string&)> tagColor_;
  std::function<bool()> sharedBook_;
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
    // Asks the core to send the source's list again (the core-backed tabs: when the view is made and each time it
    // comes into view, but not at a first show that comes before the first ask's answer).
    std::function<void()> requestLoad;
    std::function<std::string(const std::string&)> translate;
    // A double click outside multi-selection mode.
    std::function<void(const common::rvks::Peer&)> connect;
    // The more button released (either mouse button) where it was pressed: the card's menu at the press's global
    // position.
    std::function<void(const common::rvks::Peer&, QPoint globalPos)> openMenu;
    // The current address book's colour of a tag (the dots of every list).
    std::function<std::int64_t(const std::string&)> tagColor;
    // The address-book list only: whether the current book is a shared one (see PeerCardDelegate::setSharedBook).
    std::function<bool()> sharedBook;
    bool hideUsername = false;
  };

  explicit PeersView(Deps deps, QWidget* parent = nullptr);
  ~PeersView() override;

  void setCardLayout(PeerCardLayout layout);
  // The filter's inputs changed (the accessible devices' selection): filter, sort and search again.
  void refilter() { rebuild(); }
  QListView* listView() const { return list_; }
  PeerListItemModel* itemModel() const { return model_; }
  // The tip shown for an empty source, or "" while the list shows.
  std::string shownTip() const;
  models::PeersViewQueries& queries() { return *queries_; }
  // The tip's translation key of a source by its load event name.
  static std::string emptyTipKey(const std::string& loadEventName);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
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
  QPoint menuPosition_;
  int pressedMoreRow_ = -1;
  bool loadOnShow_ = true;
  bool madeAskUnanswered_ = false;  // the ask made with the view has had no load event yet
  runtime::Subscription sourceChanged_, searchChanged_, sortChanged_, tabsChanged_;
};

}  // namespace velmora::ui::desktop::pages
