#pragma once
// Which peers a tab's list shows and in which order: the view's filter, the sort type (the recent sessions keep
// the core's order), the search text, and the cap on cards built.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"

namespace velmora::ui::models {

inline constexpr std::size_t kMaxShownPeers = 1000;
// The sort types in menu order (stored as they are in "peer-sorting", shown translated).
inline constexpr const char* kPeerSortTypes[] = {"Remote ID", "Remote Host", "Username", "Status"};
bool isPeerSortType(const std::string& sortType);

// Text order by UTF-16 code units (a character beyond U+FFFF sorts before U+E000..U+FFFF).
bool codeUnitLess(const std::string& a, const std::string& b);

// Sorts by a known sort type, keeping the order of equal peers.
void sortPeers(std::vector<common::rvks::Peer>& peers, const std::string& sortType);

struct PeerListQuery {
  std::string searchText;
  std::string sortType;
  PeerTabIndex tab = PeerTabIndex::recent;
  bool recentSource = false;  // the recent sessions: the core's order under every sort type
  std::function<bool(const common::rvks::Peer&)> filter;
  // Told "Remote ID" when the sort type is unknown (the stored one is replaced; the observable is left).
  std::function<void(const std::string&)> storeSortType;
};

// The peers to show: filtered, sorted, searched (trimmed, lower-cased; the note counts on the address-book and
// accessible-devices tabs), at most kMaxShownPeers.
std::vector<common::rvks::Peer> matchPeers(const PeerListQuery& query, std::vector<common::rvks::Peer> peers);

}  // namespace velmora::ui::models
