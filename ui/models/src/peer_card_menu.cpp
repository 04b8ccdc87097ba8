#include "velmora/ui/models/peer_card_menu.hpp"

#include <algorithm>

#include "velmora/ui/common/id_format.hpp"

namespace velmora::ui::models {

namespace {

constexpr std::size_t kMaxTagDots = 25;

std::string tr(const Translate& translate, const std::string& key) { return translate ? translate(key) : key; }

}  // namespace

std::vector<PeerMenuEntry> peerCardMenu(PeerTabIndex tab, const common::rvks::Peer& peer, const PeerMenuFacts& facts,
                                        const Translate& translate) {
  std::vector<PeerMenuEntry> menu;
  auto add = [&](PeerMenuAction action, const std::string& key) { menu.push_back({action, tr(translate, key)}); };
  auto divider = [&] { menu.push_back({PeerMenuAction::divider, {}}); };
  // The stored id, not the grouped one: it tells apart two peers of the same alias.
  menu.push_back({PeerMenuAction::connect,
                  peer.alias.empty() ? tr(translate, "Connect") : tr(translate, "Connect") + " " + peer.id});
  add(PeerMenuAction::transferFile, "Transfer file");
  add(PeerMenuAction::viewCamera, "View camera");
  menu.push_back({PeerMenuAction::terminal, tr(translate, "Terminal") + " (beta)"});
  if (peer.platform == "Windows") {
    menu.push_back({PeerMenuAction::terminalAdmin, tr(translate, "Terminal (Run as administrator)") + " (beta)"});
  }
  if (peer.platform != "Android") add(PeerMenuAction::tcpTunneling, "TCP tunneling");
  menu.push_back({PeerMenuAction::forceRelay, tr(translate, "Always connect via relay"), facts.forceRelay});

  auto favourites = [&] {
    if (facts.favourite) {
      add(PeerMenuAction::removeFavourite, "Remove from Favorites");
    } else {
      add(PeerMenuAction::addFavourite, "Add to Favorites");
    }
  };
  switch (tab) {
    case PeerTabIndex::recent:
    case PeerTabIndex::fav:
      divider();
      add(PeerMenuAction::rename, "Rename");
      if (facts.corePassword) add(PeerMenuAction::forgetPassword, "Forget Password");
      if (tab == PeerTabIndex::fav) {
        add(PeerMenuAction::removeFavourite, "Remove from Favorites");
      } else {
        favourites();
      }
      if (facts.loggedIn) add(PeerMenuAction::addToBook, "Add to address book");
      divider();
      add(PeerMenuAction::remove, "Delete");
      break;
    case PeerTabIndex::lan:
      add(PeerMenuAction::wol, "WOL");
      favourites();
      if (facts.loggedIn) add(PeerMenuAction::addToBook, "Add to address book");
      divider();
      add(PeerMenuAction::remove, "Delete");
      break;
    case PeerTabIndex::ab:
      if (facts.bookWritable) {
        divider();
        add(PeerMenuAction::rename, "Rename");
        if (facts.bookPersonal && !peer.hash.empty()) add(PeerMenuAction::forgetPassword, "Forget Password");
        if (!facts.bookPersonal) {
          add(PeerMenuAction::sharedPassword, peer.password.empty() ? "Set shared password" : "Change Password");
        }
        if (facts.bookHasTags) add(PeerMenuAction::editTag, "Edit Tag");
        add(PeerMenuAction::editNote, "Edit note");
      }
      if (facts.otherWritableBook) add(PeerMenuAction::addToBook, "Add to address book");
      add(PeerMenuAction::existIn, "Exist in");
      if (facts.bookWritable) {
        divider();
        add(PeerMenuAction::remove, "Delete");
      }
      break;
    case PeerTabIndex::group:
      if (facts.loggedIn) add(PeerMenuAction::addToBook, "Add to address book");
      break;
  }
  return menu;
}

std::string peerCardUserLine(const common::rvks::Peer& peer, bool hideUsername) {
  if (hideUsername) return peer.hostname;
  const bool both = !peer.username.empty() && !peer.hostname.empty();
  return peer.username + (both ? "@" : "") + peer.hostname;
}

std::vector<std::string> peerCardDotTags(const std::vector<std::string>& tags) {
  return {tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(std::min(tags.size(), kMaxTagDots))};
}

std::string peerCardTagsTooltip(const std::vector<std::string>& tags, const Translate& translate) {
  if (tags.empty()) return {};
  std::string text = tr(translate, "Tags") + ": ";
  for (std::size_t i = 0; i < tags.size(); ++i) text += (i == 0 ? "" : ", ") + tags[i];
  return text;
}

bool peerCardShowsNote(PeerTabIndex tab, const common::rvks::Peer& peer) {
  return (tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && !peer.note.empty();
}

bool peerCardShowsPasswordMark(PeerTabIndex currentTab, bool bookPersonal, const common::rvks::Peer& peer) {
  return currentTab == PeerTabIndex::ab && !bookPersonal && !peer.password.empty();
}

std::string peerDeleteQuestion(const common::rvks::Peer& peer, const Translate& translate) {
  const std::string name = peer.alias.empty() ? common::formatID(peer.id) : peer.alias;
  return tr(translate, "Delete") + " \"" + name + "\"?";
}

runtime::Task<bool> addFavourite(PeerSelectionCore& core, std::string id) {
  auto read = core.getFavourites();
  auto favourites = co_await read;
  if (!favourites) co_return false;
  if (std::find(favourites->begin(), favourites->end(), id) != favourites->end()) co_return true;
  favourites->push_back(id);
  auto stored = core.storeFavourites(std::move(*favourites));
  const bool ok = co_await stored;
  co_return ok;
}

runtime::Task<bool> removeFavourite(PeerSelectionCore& core, std::string id, std::function<void()> reload) {
  auto read = core.getFavourites();
  auto favourites = co_await read;
  if (!favourites) co_return false;
  const std::size_t before = favourites->size();
  std::vector<std::string> kept = favouritesWithout(std::move(*favourites), {id});
  if (kept.size() == before) co_return true;
  auto stored = core.storeFavourites(std::move(kept));
  const bool ok = co_await stored;
  if (!ok) co_return false;
  if (reload) reload();
  co_return true;
}

runtime::Task<bool> removeCardPeer(PeerSelectionCore& core, PeerTabIndex tab, std::string id) {
  if (tab == PeerTabIndex::fav) {
    std::function<void()> reload = core.loadFavourites;
    auto removed = removeFavourite(core, std::move(id), std::move(reload));
    const bool ok = co_await removed;
    co_return ok;
  }
  if (tab == PeerTabIndex::group) co_return true;
  auto removed = deleteSelection(core, tab, {std::move(id)});
  const bool ok = co_await removed;
  co_return ok && tab != PeerTabIndex::ab;
}

}  // namespace velmora::ui::models
