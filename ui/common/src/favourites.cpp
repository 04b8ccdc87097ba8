/*
 * Adds and removes favourite IDs by reading the whole list from the core, editing a copy and
 * storing the whole list again. The editing is done by plain functions that keep the order of the
 * remaining entries. The coroutines compare the lists before and after, and report kUnchanged
 * without storing when they are equal.
 */
#include "velmora/ui/common/favourites.hpp"

#include <algorithm>

namespace velmora::ui::common {

std::vector<std::string> with_favourites_added(std::vector<std::string> favourites, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // The search covers entries added in this same loop: {"a"} with ids {"b", "b", ""} gives {"a",
    // "b"}.
    if (!id.empty() && std::find(favourites.begin(), favourites.end(), id) == favourites.end()) favourites.push_back(id);
  }
  return favourites;
}

std::vector<std::string> with_favourite_removed(std::vector<std::string> favourites, const std::string& id) {
  std::erase(favourites, id);
  return favourites;
}

runtime::Task<bridge::CoreResult<FavouritesChange>> addFavourites(bridge::ParlaneImpl& core, std::vector<std::string> ids) {
  VELMORA_CO_TRY(std::vector<std::string> favourites, co_await core.mainGetFav());
  std::vector<std::string> changed = with_favourites_added(favourites, ids);
  // This must come before the store, which moves the changed list away.
  if (changed == favourites) co_return FavouritesChange::kUnchanged;
  VELMORA_CO_TRY_VOID(co_await core.mainStoreFav(std::move(changed)));
  co_return FavouritesChange::kStored;
}

runtime::Task<bridge::CoreResult<FavouritesChange>> removeFavourite(bridge::ParlaneImpl& core, std::string id,
                                                                   bool reloadFavouritesTab) {
  VELMORA_CO_TRY(std::vector<std::string> favourites, co_await core.mainGetFav());
  std::vector<std::string> changed = with_favourite_removed(favourites, id);
  if (changed == favourites) co_return FavouritesChange::kUnchanged;
  VELMORA_CO_TRY_VOID(co_await core.mainStoreFav(std::move(changed)));
  // The reload follows the store, so that it can pick up the new list; an ID that was no favourite
  // has already returned above.
  if (reloadFavouritesTab) {
    VELMORA_CO_TRY_VOID(co_await core.mainLoadFavPeers());
  }
  co_return FavouritesChange::kStored;
}

}  // namespace velmora::ui::common
