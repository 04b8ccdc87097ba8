#pragma once
// Changing the favourites: the core keeps them as one ordered list of peer ids (or, for a device of the product's
// home without an id, its address), so every change reads the whole list, changes it and stores it whole. A change
// that would leave the list as it is stores nothing.

#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

enum class FavouritesChange { kStored, kUnchanged };

// The list with every id of `ids` appended that it does not hold yet, in the order given (an id given twice is
// appended once); empty ids are skipped.
std::vector<std::string> with_favourites_added(std::vector<std::string> favourites, const std::vector<std::string>& ids);
// The list without `id`.
std::vector<std::string> with_favourite_removed(std::vector<std::string> favourites, const std::string& id);

// Appends the absent ids (one card's id, or every id of a multiple selection).
runtime::Task<bridge::CoreResult<FavouritesChange>> addFavourites(bridge::ParlaneImpl& core, std::vector<std::string> ids);
// Removes one favourite; in the home page's favourites tab (`reloadFavouritesTab`) a stored removal is followed by a
// new load of that tab's peers, one that changed nothing reloads nothing.
runtime::Task<bridge::CoreResult<FavouritesChange>> removeFavourite(bridge::ParlaneImpl& core, std::string id,
                                                                   bool reloadFavouritesTab);

}  // namespace velmora::ui::common
