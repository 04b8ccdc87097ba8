#pragma once
// A peer card's face texts and its context menu. The menu depends on the list that holds the card and on facts read
// from the core and the account models each time it opens (stored password, favourites, relay option, login, the
// current address book's rights); nothing here calls them, so the caller gathers the facts and runs the chosen entry.

#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/models/peer_selection_actions.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

enum class PeerMenuAction {
  connect,
  transferFile,
  viewCamera,
  terminal,
  terminalAdmin,
  tcpTunneling,
  forceRelay,  // a checkbox
  divider,
  rename,
  forgetPassword,
  addFavourite,
  removeFavourite,
  addToBook,
  wol,
  remove,  // drawn in red
  existIn,
  editTag,
  editNote,
  sharedPassword,
};

struct PeerMenuEntry {
  PeerMenuAction action = PeerMenuAction::divider;
  std::string label;     // translated; empty for a divider
  bool checked = false;  // the relay switch's state
  bool operator==(const PeerMenuEntry&) const = default;
};

// What the menu's conditions read, gathered when it opens.
struct PeerMenuFacts {
  bool corePassword = false;  // the core stores a password for the id
  bool favourite = false;     // the id is among the core's favourites
  bool loggedIn = false;
  bool forceRelay = false;  // the peer option "force-always-relay" is "Y"
  // The current address book (only the address-book card reads these).
  bool bookWritable = false;
  bool bookPersonal = false;
  bool bookHasTags = false;
  bool otherWritableBook = false;  // a writable book other than the current one, while the ab tab is current
  std::vector<std::string> existIn;  // the books holding the id, in the model's order
};

using Translate = std::function<std::string(const std::string&)>;

std::vector<PeerMenuEntry> peerCardMenu(PeerTabIndex tab, const common::rvks::Peer& peer, const PeerMenuFacts& facts,
                                        const Translate& translate);

// The card's user line: the host name alone when user names are hidden, else user, "@" only between two non-empty
// parts, host.
std::string peerCardUserLine(const common::rvks::Peer& peer, bool hideUsername);
// The first 25 tags (the dots drawn); the tooltip lists them all ("" without tags).
std::vector<std::string> peerCardDotTags(const std::vector<std::string>& tags);
std::string peerCardTagsTooltip(const std::vector<std::string>& tags, const Translate& translate);
// The note shows on the address-book and device-group lists only.
bool peerCardShowsNote(PeerTabIndex tab, const common::rvks::Peer& peer);
// The key mark: the address book is current, the book is shared and holds a password for the peer.
bool peerCardShowsPasswordMark(PeerTabIndex currentTab, bool bookPersonal, const common::rvks::Peer& peer);
// "Delete "<alias or formatted id>"?"
std::string peerDeleteQuestion(const common::rvks::Peer& peer, const Translate& translate);

// The single-peer actions over the core. Each answers whether "Successful" is to be shown.
// The id is appended when missing; shown in either case.
runtime::Task<bool> addFavourite(PeerSelectionCore& core, std::string id);
// The first occurrence removed; only then stored and `reload` run (recent and discovered cards pass none).
runtime::Task<bool> removeFavourite(PeerSelectionCore& core, std::string id, std::function<void()> reload);
// The card's removal per list; the address book reports its own outcome, the device group removes nothing.
runtime::Task<bool> removeCardPeer(PeerSelectionCore& core, PeerTabIndex tab, std::string id);

}  // namespace velmora::ui::models
