#include "velmora/ui/models/peer_list_rules.hpp"

#include <QString>
#include <algorithm>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/models/all_peers_loader.hpp"

namespace velmora::ui::models {

namespace {

using common::rvks::Peer;

QString utf16(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Peers with their sort key made once (lower-casing per comparison would dominate a sort of a thousand).
template <class Key>
void sort_by(std::vector<Peer>& peers, Key key) {
  std::vector<std::pair<QString, std::size_t>> keyed;
  keyed.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) keyed.emplace_back(utf16(key(peers[i])), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
  });
  std::vector<Peer> sorted;
  sorted.reserve(peers.size());
  for (const auto& [k, i] : keyed) sorted.push_back(std::move(peers[i]));
  peers = std::move(sorted);
}

// Trimmed of white space as Qt knows it (Unicode's, not only ASCII's).
std::string trimmed(const std::string& text) { return utf16(text).trimmed().toStdString(); }

}  // namespace

bool isPeerSortType(const std::string& sortType) {
  return std::any_of(std::begin(kPeerSortTypes), std::end(kPeerSortTypes),
                     [&](const char* known) { return sortType == known; });
}

bool codeUnitLess(const std::string& a, const std::string& b) {
  return QString::compare(utf16(a), utf16(b), Qt::CaseSensitive) < 0;
}

void sortPeers(std::vector<Peer>& peers, const std::string& sortType) {
  if (sortType == "Remote ID") {
    sort_by(peers, [](const Peer& p) { return p.getId(); });
  } else if (sortType == "Remote Host") {
    sort_by(peers, [](const Peer& p) { return peerTextLower(p.hostname); });
  } else if (sortType == "Username") {
    sort_by(peers, [](const Peer& p) { return peerTextLower(p.username); });
  } else if (sortType == "Status") {
    std::stable_partition(peers.begin(), peers.end(), [](const Peer& p) { return p.online; });
  }
}

std::vector<Peer> matchPeers(const PeerListQuery& query, std::vector<Peer> peers) {
  if (query.filter) std::erase_if(peers, [&](const Peer& p) { return !query.filter(p); });
  std::string sortType = query.sortType;
  if (!isPeerSortType(sortType)) {
    sortType = kPeerSortTypes[0];
    if (query.storeSortType) query.storeSortType(sortType);
  }
  if (!query.recentSource) sortPeers(peers, sortType);
  const std::string search = trimmed(query.searchText);
  if (!search.empty()) {
    const std::string lowered = peerTextLower(search);
    const bool noteTab = query.tab == PeerTabIndex::ab || query.tab == PeerTabIndex::group;
    std::erase_if(peers, [&](const Peer& p) {
      return !common::matchPeer(lowered, {p.id, p.hostname, p.username, p.alias, p.note}, noteTab);
    });
  }
  if (peers.size() > kMaxShownPeers) peers.resize(kMaxShownPeers);
  return peers;
}

}  // namespace velmora::ui::models
