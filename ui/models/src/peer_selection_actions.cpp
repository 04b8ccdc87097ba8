#include "velmora/ui/models/peer_selection_actions.hpp"

#include <algorithm>

namespace velmora::ui::models {

std::vector<std::string> favouritesWithout(std::vector<std::string> favourites, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto found = std::find(favourites.begin(), favourites.end(), id);
    if (found != favourites.end()) favourites.erase(found);
  }
  return favourites;
}

std::vector<std::string> favouritesWith(std::vector<std::string> favourites, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (std::find(favourites.begin(), favourites.end(), id) == favourites.end()) favourites.push_back(id);
  }
  return favourites;
}

runtime::Task<bool> deleteSelection(PeerSelectionCore& core, PeerTabIndex tab, std::vector<std::string> ids) {
  switch (tab) {
    case PeerTabIndex::recent:
    case PeerTabIndex::lan: {
      const bool recent = tab == PeerTabIndex::recent;
      for (const std::string& id : ids) {
        // No conditional expression here: gcc 12 destroys its temporaries twice inside a coroutine.
        runtime::Task<bool> removed;
        if (recent) {
          removed = core.removePeer(id);
        } else {
          removed = core.removeDiscovered(id);
        }
        const bool ok = co_await removed;
        if (!ok) co_return false;
      }
      if (recent && core.loadRecent) core.loadRecent();
      if (!recent && core.loadLan) core.loadLan();
      co_return true;
    }
    case PeerTabIndex::fav: {
      auto read = core.getFavourites();
      auto favourites = co_await read;
      if (!favourites) co_return false;
      std::vector<std::string> kept = favouritesWithout(std::move(*favourites), ids);
      auto stored = core.storeFavourites(std::move(kept));
      const bool ok = co_await stored;
      if (!ok) co_return false;
      if (core.loadFavourites) core.loadFavourites();
      co_return true;
    }
    case PeerTabIndex::ab: {
      if (!core.deleteFromBook) co_return false;
      auto deleted = core.deleteFromBook(std::move(ids));
      const bool ok = co_await deleted;
      co_return ok;
    }
    case PeerTabIndex::group: break;
  }
  co_return false;
}

runtime::Task<bool> addSelectionToFavourites(PeerSelectionCore& core, std::vector<std::string> ids) {
  auto read = core.getFavourites();
  auto favourites = co_await read;
  if (!favourites) co_return false;
  std::vector<std::string> all = favouritesWith(std::move(*favourites), ids);
  auto stored = core.storeFavourites(std::move(all));
  const bool ok = co_await stored;
  co_return ok;
}

}  // namespace velmora::ui::models
