#include "velmora/ui/models/ab_dialog_access.hpp"

#include <algorithm>

namespace velmora::ui::models {

void readBookMenuFacts(AbModel& books, const std::string& id, bool onAddressBookTab, PeerMenuFacts& facts) {
  const std::vector<std::string> writable = books.addressBooksCanWrite();
  const std::string current = books.currentName.get();
  facts.bookWritable = std::find(writable.begin(), writable.end(), current) != writable.end();
  facts.bookPersonal = books.current().isPersonal();
  facts.bookHasTags = !books.current().tags.get().empty();
  facts.otherWritableBook = onAddressBookTab && std::any_of(writable.begin(), writable.end(),
                                                            [&](const std::string& name) { return name != current; });
  facts.existIn = books.idExistIn(id);
}

std::string AbDialogAccess::translatedName(const std::string& name) const {
  // Only the personal book's name is a translation key; shared books are named by their owners.
  if (name == kPersonalAbName && translate_) return translate_(name);
  return name;
}

runtime::Task<std::optional<std::string>> AbDialogAccess::addPeersTo(std::vector<nlohmann::json> peers,
                                                                     std::string name) {
  std::vector<nlohmann::ordered_json> objects;
  objects.reserve(peers.size());
  for (const nlohmann::json& peer : peers) objects.push_back(nlohmann::ordered_json::parse(peer.dump()));
  auto added = books_.addPeersTo(std::move(objects), std::move(name));
  auto answer = co_await added;
  co_return answer;
}

}  // namespace velmora::ui::models
