#pragma once
// The peer tabs of a window's home page (recent sessions, favourites, discovered, address book, accessible
// devices): which the build allows, which the user shows and in which order, the current tab, and the
// multi-selection of peers of the current tab. Visibility, order and the current tab survive a restart in local UI
// options. Listeners hear every change the screens show. UI thread only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::models {

enum class PeerTabIndex { recent = 0, fav = 1, lan = 2, ab = 3, group = 4 };
inline constexpr int kPeerTabCount = 5;
using PeerTabFlags = std::array<bool, kPeerTabCount>;
using PeerTabOrder = std::array<int, kPeerTabCount>;

// The stored options' readers (outside input: files a user may edit; a fuzz target reads them). Each changes only
// what the text validly names and gives the debug line's reason when the text does not decode as a list.
// "peer-tab-visible": a list of exactly 5 sets each boolean element at its position (others keep theirs).
std::optional<std::string> read_stored_tab_visible(const std::string& text, PeerTabFlags& visible);
// "peer-tab-order": a list of exactly 5 integers that is a permutation of 0..4 replaces the order.
std::optional<std::string> read_stored_tab_order(const std::string& text, PeerTabOrder& order);
// "peer-tab-index": a decimal 0..4; anything else gives 0.
int read_stored_tab_index(std::string_view text);

class PeerTabModel {
 public:
  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    // The local UI option's text ("" when unset or unreadable), and its store (not awaited; failures ignored).
    std::function<std::string(const std::string& key)> localUiOption;
    std::function<void(const std::string& key, const std::string& value)> setLocalUiOption;
    // What the build allows, asked once at construction.
    bool disableDiscoveryPanel = false;  // the local option "disable-discovery-panel" is "Y"
    bool disableAb = false;
    bool disableAccount = false;
    bool disableGroupPanel = false;
    std::function<std::string(const std::string& key)> translate;
    std::function<void(const std::string& line)> debug;
  };

  explicit PeerTabModel(Deps deps);
  PeerTabModel(const PeerTabModel&) = delete;
  PeerTabModel& operator=(const PeerTabModel&) = delete;
  ~PeerTabModel();

  int currentTab() const { return currentTab_; }
  const PeerTabFlags& tabEnabled() const { return tabEnabled_; }
  const PeerTabFlags& tabVisible() const { return tabVisible_; }
  const PeerTabOrder& tabOrder() const { return tabOrder_; }
  const std::vector<common::rvks::Peer>& selectedPeers() const { return selectedPeers_; }
  bool multiSelectionMode() const { return multiSelectionMode_; }
  const std::vector<common::rvks::Peer>& currentTabCachedPeers() const { return currentTabCachedPeers_; }
  bool shiftDown() const { return shiftDown_; }
  const std::string& lastSelectedId() const { return lastSelectedId_; }

  PeerTabFlags isVisibleEnabled() const;
  // The tabs the switch bar shows, in their order.
  std::vector<int> visibleEnabledOrderedIndexs() const;

  void setCurrentTab(int index);
  std::string tabTooltip(int index) const;
  void setTabVisible(int index, bool visible);
  // Positions in visibleEnabledOrderedIndexs, as the switch bar's drag and drop reports them.
  void reorder(int oldIndex, int newIndex);
  // Takes effect after the current frame (a view calls it while it builds).
  void setCurrentTabCachedPeers(std::vector<common::rvks::Peer> peers);
  void setMultiSelectionMode(bool on);
  void select(const common::rvks::Peer& peer);
  bool isPeerSelected(const std::string& id) const;
  void selectAll();
  // The left Shift key only (the window tells the keys apart).
  void setShiftDown(bool down);

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void notify() { changed_.refresh(); }
  void moveToFirstVisibleEnabled();
  void deselect(const std::string& id);

  Deps deps_;
  int currentTab_ = 0;
  PeerTabFlags tabEnabled_{};
  PeerTabFlags tabVisible_{true, true, true, true, true};
  PeerTabOrder tabOrder_{0, 1, 2, 3, 4};
  std::vector<common::rvks::Peer> selectedPeers_;
  bool multiSelectionMode_ = false;
  std::vector<common::rvks::Peer> currentTabCachedPeers_;
  bool shiftDown_ = false;
  std::string lastSelectedId_;
  runtime::Observable<int> changed_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
