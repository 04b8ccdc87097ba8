#pragma once
// The bulk actions of the peer tabs' multi-selection: deleting the selected peers from the current tab's source
// (recent sessions, favourites, discovered peers, or the address book) and adding them to the favourites. A core
// call that fails ends the action there (the caller then keeps the selection and shows no toast).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// The favourites without one occurrence (the first) of each id.
std::vector<std::string> favouritesWithout(std::vector<std::string> favourites, const std::vector<std::string>& ids);
// The favourites with each id not yet in them appended, in order.
std::vector<std::string> favouritesWith(std::vector<std::string> favourites, const std::vector<std::string>& ids);

struct PeerSelectionCore {
  std::function<runtime::Task<bool>(const std::string& id)> removePeer;
  std::function<runtime::Task<bool>(const std::string& id)> removeDiscovered;
  std::function<runtime::Task<std::optional<std::vector<std::string>>>()> getFavourites;
  std::function<runtime::Task<bool>(std::vector<std::string>)> storeFavourites;
  // Ask the core to send a list again.
  std::function<void()> loadRecent, loadFavourites, loadLan;
  // The address book's own deletion (it reports its outcome itself).
  std::function<runtime::Task<bool>(std::vector<std::string>)> deleteFromBook;
};

// True when every step succeeded.
runtime::Task<bool> deleteSelection(PeerSelectionCore& core, PeerTabIndex tab, std::vector<std::string> ids);
runtime::Task<bool> addSelectionToFavourites(PeerSelectionCore& core, std::vector<std::string> ids);

}  // namespace velmora::ui::models
