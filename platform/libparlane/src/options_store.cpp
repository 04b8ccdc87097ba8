#include "parlane_core/options_store.hpp"

namespace parlane {

namespace {

bool per_peer(OptionFamily family) { return family == OptionFamily::kPeer || family == OptionFamily::kPeerUi; }

}  // namespace

std::string InMemoryOptionsStore::get(OptionFamily family, const std::string& peer, const std::string& key) const {
  auto table = options_.find({static_cast<int>(family), per_peer(family) ? peer : std::string()});
  if (table == options_.end()) return {};
  auto value = table->second.find(key);
  return value == table->second.end() ? std::string() : value->second;
}

void InMemoryOptionsStore::set(OptionFamily family, const std::string& peer, const std::string& key,
                               const std::string& value) {
  auto& table = options_[{static_cast<int>(family), per_peer(family) ? peer : std::string()}];
  if (value.empty()) {
    table.erase(key);
  } else {
    table[key] = value;
  }
}

std::map<std::string, std::string> InMemoryOptionsStore::all(OptionFamily family, const std::string& peer) const {
  auto table = options_.find({static_cast<int>(family), per_peer(family) ? peer : std::string()});
  return table == options_.end() ? std::map<std::string, std::string>() : table->second;
}

}  // namespace parlane
