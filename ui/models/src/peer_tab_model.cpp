#include "velmora/ui/models/peer_tab_model.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace velmora::ui::models {

namespace {

using nlohmann::json;

velmora::Result<json, std::string> decode_list(const std::string& text) {
  json decoded = json::parse(text, nullptr, false);
  if (decoded.is_discarded()) return velmora::err(std::string("not valid JSON"));
  if (!decoded.is_array()) return velmora::err(std::string("not a list"));
  return decoded;
}

bool valid_index(int index) { return index >= 0 && index < kPeerTabCount; }

}  // namespace

std::optional<std::string> read_stored_tab_visible(const std::string& text, PeerTabFlags& visible) {
  if (text.empty()) return std::nullopt;
  auto list = decode_list(text);
  if (!list) return list.error();
  if (list->size() != kPeerTabCount) return std::nullopt;
  for (int i = 0; i < kPeerTabCount; ++i) {
    const json& element = (*list)[static_cast<std::size_t>(i)];
    if (element.is_boolean()) visible[static_cast<std::size_t>(i)] = element.get<bool>();
  }
  return std::nullopt;
}

std::optional<std::string> read_stored_tab_order(const std::string& text, PeerTabOrder& order) {
  if (text.empty()) return std::nullopt;
  auto list = decode_list(text);
  if (!list) return list.error();
  // Elements of different kinds (or of kinds without an order) cannot be sorted together: that is a fault of
  // the text; a sortable list that is no permutation of 0..4 is only ignored.
  const bool numbers = std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_number(); });
  const bool texts = std::all_of(list->begin(), list->end(), [](const json& e) { return e.is_string(); });
  if (!numbers && !texts && !list->empty()) return std::string("the elements cannot be sorted together");
  if (list->size() != kPeerTabCount || !numbers) return std::nullopt;
  PeerTabOrder read{};
  for (int i = 0; i < kPeerTabCount; ++i) {
    const json& element = (*list)[static_cast<std::size_t>(i)];
    if (!element.is_number_integer()) return std::nullopt;
    const auto value = element.get<int64_t>();
    if (value < 0 || value >= kPeerTabCount) return std::nullopt;
    read[static_cast<std::size_t>(i)] = static_cast<int>(value);
  }
  PeerTabOrder sorted = read;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != PeerTabOrder{0, 1, 2, 3, 4}) return std::nullopt;
  order = read;
  return std::nullopt;
}

int read_stored_tab_index(std::string_view text) {
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end || begin == end) return 0;
  return valid_index(value) ? value : 0;
}

PeerTabModel::PeerTabModel(Deps deps) : deps_(std::move(deps)) {
  tabEnabled_ = {true, true, !deps_.disableDiscoveryPanel, !(deps_.disableAb || deps_.disableAccount),
                 !(deps_.disableGroupPanel || deps_.disableAccount)};
  auto option = [this](const char* key) { return deps_.localUiOption ? deps_.localUiOption(key) : std::string(); };
  auto debug = [this](const std::string& line) {
    if (deps_.debug) deps_.debug(line);
  };
  if (auto why = read_stored_tab_visible(option("peer-tab-visible"), tabVisible_)) {
    debug("failed to get peer tab visible list:" + *why);
  }
  if (auto why = read_stored_tab_order(option("peer-tab-order"), tabOrder_)) {
    debug("failed to get peer tab order list: " + *why);
  }
  currentTab_ = read_stored_tab_index(option("peer-tab-index"));
  moveToFirstVisibleEnabled();
}

PeerTabModel::~PeerTabModel() { *alive_ = false; }

PeerTabFlags PeerTabModel::isVisibleEnabled() const {
  PeerTabFlags out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = tabVisible_[i] && tabEnabled_[i];
  return out;
}

std::vector<int> PeerTabModel::visibleEnabledOrderedIndexs() const {
  const PeerTabFlags shown = isVisibleEnabled();
  std::vector<int> out;
  for (int tab : tabOrder_) {
    if (shown[static_cast<std::size_t>(tab)]) out.push_back(tab);
  }
  return out;
}

void PeerTabModel::moveToFirstVisibleEnabled() {
  const auto shown = visibleEnabledOrderedIndexs();
  if (!shown.empty() && std::find(shown.begin(), shown.end(), currentTab_) == shown.end()) currentTab_ = shown.front();
}

void PeerTabModel::setCurrentTab(int index) {
  if (index == currentTab_) return;
  currentTab_ = index;
  notify();
}

std::string PeerTabModel::tabTooltip(int index) const {
  static constexpr const char* kNames[kPeerTabCount] = {"Recent sessions", "Favorites", "Discovered", "Address book",
                                                        "Accessible devices"};
  if (!valid_index(index)) return std::to_string(index);
  const std::string key = kNames[index];
  return deps_.translate ? deps_.translate(key) : key;
}

void PeerTabModel::setTabVisible(int index, bool visible) {
  if (!valid_index(index) || tabVisible_[static_cast<std::size_t>(index)] == visible) return;
  tabVisible_[static_cast<std::size_t>(index)] = visible;
  if (index == currentTab_ && !visible) {
    moveToFirstVisibleEnabled();
  } else if (visible) {
    const auto shown = visibleEnabledOrderedIndexs();
    if (shown.size() == 1 && shown.front() == index) currentTab_ = index;
  }
  if (deps_.setLocalUiOption) deps_.setLocalUiOption("peer-tab-visible", json(tabVisible_).dump());
  notify();
}

void PeerTabModel::reorder(int oldIndex, int newIndex) {
  const auto shown = visibleEnabledOrderedIndexs();
  const int count = static_cast<int>(shown.size());
  if (oldIndex < 0 || oldIndex >= count) return;
  // The drop position counts the dragged tab itself.
  if (oldIndex < newIndex) --newIndex;
  if (newIndex < 0 || newIndex >= count) return;
  const int moved = shown[static_cast<std::size_t>(oldIndex)];
  const int target = shown[static_cast<std::size_t>(newIndex)];
  std::vector<int> order(tabOrder_.begin(), tabOrder_.end());
  const auto target_at = std::find(order.begin(), order.end(), target) - order.begin();
  order.erase(std::find(order.begin(), order.end(), moved));
  order.insert(order.begin() + target_at, moved);
  std::copy(order.begin(), order.end(), tabOrder_.begin());
  if (deps_.setLocalUiOption) deps_.setLocalUiOption("peer-tab-order", json(tabOrder_).dump());
  notify();
}

void PeerTabModel::setCurrentTabCachedPeers(std::vector<common::rvks::Peer> peers) {
  auto apply = [this, alive = std::weak_ptr<bool>(alive_), peers = std::move(peers)]() mutable {
    if (alive.expired()) return;
    const bool was_empty = currentTabCachedPeers_.empty();
    currentTabCachedPeers_ = std::move(peers);
    if (was_empty != currentTabCachedPeers_.empty()) notify();
  };
  deps_.scheduler->post(std::move(apply));
}

void PeerTabModel::setMultiSelectionMode(bool on) {
  multiSelectionMode_ = on;
  if (!on) {
    selectedPeers_.clear();
    lastSelectedId_.clear();
  }
  notify();
}

bool PeerTabModel::isPeerSelected(const std::string& id) const {
  return std::any_of(selectedPeers_.begin(), selectedPeers_.end(), [&](const auto& p) { return p.id == id; });
}

void PeerTabModel::deselect(const std::string& id) {
  std::erase_if(selectedPeers_, [&](const auto& p) { return p.id == id; });
}

void PeerTabModel::select(const common::rvks::Peer& peer) {
  if (!multiSelectionMode_) return;
  std::optional<std::size_t> clicked, anchor;
  for (std::size_t i = 0; i < currentTabCachedPeers_.size(); ++i) {
    const std::string& id = currentTabCachedPeers_[i].id;
    if (!clicked && id == peer.id) clicked = i;
    if (!anchor && id == lastSelectedId_) anchor = i;
  }
  if (shiftDown_ && clicked && anchor) {
    const std::size_t from = std::min(*clicked, *anchor);
    const std::size_t to = std::max(*clicked, *anchor);
    const bool deselecting = isPeerSelected(peer.id);
    for (std::size_t i = from; i <= to; ++i) {
      const auto& each = currentTabCachedPeers_[i];
      if (deselecting) {
        if (isPeerSelected(each.id)) deselect(each.id);
      } else if (!isPeerSelected(each.id)) {
        selectedPeers_.push_back(each);
      }
    }
  } else if (isPeerSelected(peer.id)) {
    deselect(peer.id);
  } else {
    selectedPeers_.push_back(peer);
  }
  lastSelectedId_ = peer.id;
  notify();
}

void PeerTabModel::selectAll() {
  selectedPeers_ = currentTabCachedPeers_;
  notify();
}

void PeerTabModel::setShiftDown(bool down) {
  if (shiftDown_ == down) return;
  shiftDown_ = down;
  if (multiSelectionMode_) notify();
}

runtime::Subscription PeerTabModel::listen(std::function<void()> listener) {
  return changed_.listen([listener = std::move(listener)](const int&) { listener(); });
}

}  // namespace velmora::ui::models
