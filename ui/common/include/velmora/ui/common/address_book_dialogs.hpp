#pragma once
// The dialogs the peer lists open on the signed-in account's address books: tags of peers, adding peers to a
// writable book, a deletion's confirmation, a peer's note and a shared book's password. Each change is one call of
// the address-book model, which talks to the account server; the dialogs send nothing themselves.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// What the dialogs use of the address-book model (the home page's model implements it).
class AddressBookAccess {
 public:
  virtual ~AddressBookAccess() = default;
  virtual std::vector<std::string> bookNames() const = 0;  // the account's books, in map order
  virtual std::string currentName() const = 0;
  virtual bool currentIsPersonal() const = 0;
  virtual std::vector<std::string> currentTags() const = 0;
  virtual std::vector<std::string> addressBooksCanWrite() const = 0;
  virtual std::string translatedName(const std::string& name) const = 0;
  virtual std::string getPeerNote(const std::string& id) const = 0;
  // None on success, else the error text.
  virtual runtime::Task<std::optional<std::string>> addPeersTo(std::vector<nlohmann::json> peers, std::string name) = 0;
  virtual runtime::Task<bool> changeNote(std::string id, std::string note) = 0;
  virtual runtime::Task<bool> changeSharedPassword(std::string name, std::string id, std::string password) = 0;
  // Whether the peer list shows the address-book tab now.
  virtual bool onAddressBookTab() const = 0;
};

// A peer as the add-to dialog sends it: its JSON object, without "password" and "hash".
nlohmann::json ab_peer_payload(nlohmann::json peer);

void editAbTagDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab,
                     std::vector<std::string> chosen, std::function<runtime::Task<void>(std::vector<std::string>)> submit);
runtime::Task<void> addPeersToAbDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab,
                                       std::vector<nlohmann::json> peers);
void deleteConfirmDialog(DialogEnvironment& env, OverlayDialogManager& manager, std::function<runtime::Task<void>()> onSubmit,
                         std::string title);
void editAbPeerNoteDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab, std::string id);
// `peerPassword` is the peer's stored shared password ("" when none).
void setSharedAbPasswordDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab,
                               std::string abName, std::string peerId, std::string peerPassword);

}  // namespace velmora::ui::common
