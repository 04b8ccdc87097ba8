#pragma once
// The product's device records as the core reports them ("velmora-devices", "velmora-recent-devices" and the
// "peers" of "velmora-remote-state"), the values every device list derives from a record, the stored orders of
// the favourites and cross-network cards, and the existing-connection lookup of the connect button. Pure rules:
// no widget, no core call of their own (the lookup is handed its key function).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "velmora/base/result.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// One device record. A member that is missing or of another JSON type than the one listed counts as missing.
struct VelmoraDevice {
  std::optional<std::string> id;
  std::optional<std::string> address;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  std::optional<std::string> role;
  std::optional<std::string> incoming_address;
  std::string controller_key;  // empty: a legacy record
  bool online = false;
  bool incoming = false;

  friend bool operator==(const VelmoraDevice&, const VelmoraDevice&) = default;
  // Reads one JSON object; anything else gives no record.
  static std::optional<VelmoraDevice> from_json(std::string_view object_text);
};

// id, else address, else empty: the record's name in the favourites list and the stored orders.
std::string velmoraRecordKey(const VelmoraDevice& record);
// address, else id, else empty: what a connection opens, what is forgotten, where a connection state is kept.
std::string velmoraRecordTarget(const VelmoraDevice& record);
// The first non-empty of alias, name, hostname and the target; "电脑" when all are empty.
std::string velmoraDisplayName(const VelmoraDevice& record);
// The record stems from an incoming connection and its target names only this computer's loopback, so it cannot
// be used to connect back.
bool velmoraIncomingNeedsAddress(const VelmoraDevice& record);
// The host of "tcp://" + target in lower case; empty when that text is no valid address.
std::string velmoraTargetHost(std::string_view target);
// A controller record: incoming, or this computer was the controlled side.
bool velmoraIsControllerRecord(const VelmoraDevice& record);
// The value of "velmora-forget-controller": {"address", "key"}, nothing else.
std::string velmoraForgetControllerValue(const VelmoraDevice& record);
// The second line of a favourites or recent row: target (or the loopback note), platform, role.
std::string velmoraRowSubtitle(const VelmoraDevice& record);

enum class DeviceListError { kNotJson, kNotArray };
// A device list answer: the empty text is "[]"; it must decode to an array; items that are not objects drop out.
velmora::Result<std::vector<VelmoraDevice>, DeviceListError> velmoraReadDeviceList(std::string_view text);
// The "peers" of a remote state: none when the member is missing or null; an error when the answer is no object
// or "peers" is no array.
velmora::Result<std::vector<VelmoraDevice>, DeviceListError> velmoraReadRemotePeers(std::string_view text);

// A stored order: the string items of a JSON array, duplicates after the first dropped; anything else is empty.
std::vector<std::string> velmoraReadOrder(std::string_view text);
// The JSON array text that stores `keys`.
std::string velmoraOrderText(const std::vector<std::string>& keys);

// `items` sorted by `order`: items named there first in that order, the others after them in their own order.
template <class T, class KeyFn>
std::vector<T> velmoraOrdered(const std::vector<T>& items, const std::vector<std::string>& order, KeyFn key) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < order.size(); ++i) index[order[i]] = i;  // a later duplicate wins
  std::vector<std::pair<std::size_t, std::size_t>> ranks;              // rank, position in items
  ranks.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto found = index.find(key(items[i]));
    ranks.emplace_back(found != index.end() ? found->second : order.size() + i, i);
  }
  std::stable_sort(ranks.begin(), ranks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& [rank, position] : ranks) out.push_back(items[position]);
  return out;
}

// Where a dragged row lands: removed at `from`, inserted at `to - 1` when it moved down, else at `to`.
template <class T>
void velmoraMoveRow(std::vector<T>& rows, std::size_t from, std::size_t to) {
  if (from >= rows.size()) return;
  T moved = std::move(rows[from]);
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(from));
  std::size_t at = from < to ? to - 1 : to;
  at = std::min(at, rows.size());
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
}

// The open session that should come forward for `target` instead of a new one: the target itself when open;
// else the one open id whose peer key equals the target's non-empty peer key. A failing key call fails the lookup
// (the exception passes on).
using PeerKeyFunction = std::function<runtime::Task<std::string>(std::string id)>;
runtime::Task<std::optional<std::string>> velmoraExistingConnection(std::string target, std::vector<std::string> open,
                                                                    PeerKeyFunction key);
// The same lookup with a key function that answers at once (a failing read throws); it asks for the keys in the
// same order as the task form.
using PeerKeyNow = std::function<std::string(const std::string& id)>;
std::optional<std::string> velmoraExistingConnectionNow(const std::string& target, const std::vector<std::string>& open,
                                                        const PeerKeyNow& key);

// The installed copy's version line of "velmora-install-info": the trimmed version and "Build " + the trimmed
// build, the empty parts left out, joined with " · ".
std::string velmoraInstalledVersion(std::string_view info_text);

}  // namespace velmora::ui::common
