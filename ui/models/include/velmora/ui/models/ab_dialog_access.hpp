#pragma once
// The address-book dialogs' view of the window's address-book model (the peer cards' menus open them).

#include <functional>

#include "velmora/ui/common/address_book_dialogs.hpp"
#include "velmora/ui/models/ab_model.hpp"
#include "velmora/ui/models/peer_card_menu.hpp"

namespace velmora::ui::models {

class AbDialogAccess final : public common::AddressBookAccess {
 public:
  AbDialogAccess(AbModel& books, std::function<std::string(const std::string&)> translate,
                 std::function<bool()> onAddressBookTab)
      : books_(books), translate_(std::move(translate)), onAbTab_(std::move(onAddressBookTab)) {}

  std::vector<std::string> bookNames() const override { return books_.addressBookNames(); }
  std::string currentName() const override { return books_.currentName.get(); }
  bool currentIsPersonal() const override { return books_.current().isPersonal(); }
  std::vector<std::string> currentTags() const override { return books_.current().tags.get(); }
  std::vector<std::string> addressBooksCanWrite() const override { return books_.addressBooksCanWrite(); }
  std::string translatedName(const std::string& name) const override;
  std::string getPeerNote(const std::string& id) const override { return books_.getPeerNote(id); }
  runtime::Task<std::optional<std::string>> addPeersTo(std::vector<nlohmann::json> peers, std::string name) override;
  runtime::Task<bool> changeNote(std::string id, std::string note) override {
    return books_.changeNote(std::move(id), std::move(note));
  }
  runtime::Task<bool> changeSharedPassword(std::string name, std::string id, std::string password) override {
    return books_.changeSharedPassword(std::move(name), std::move(id), std::move(password));
  }
  bool onAddressBookTab() const override { return onAbTab_ && onAbTab_(); }

 private:
  AbModel& books_;
  std::function<std::string(const std::string&)> translate_;
  std::function<bool()> onAbTab_;
};

// The current book's part of a card menu's facts: writable (it is among the writable books), personal, has tags,
// another writable book while the address-book tab is current, and the books holding the id.
void readBookMenuFacts(AbModel& books, const std::string& id, bool onAddressBookTab, PeerMenuFacts& facts);

}  // namespace velmora::ui::models
