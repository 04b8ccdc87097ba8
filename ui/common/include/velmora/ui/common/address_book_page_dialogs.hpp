#pragma once
// The address-book page's own dialogs: adding tags to the current book (a list split at blanks, commas,
// semicolons and line breaks, the reserved "Untagged" refused) and adding one ID with its alias, password (shared
// books only), note and tags. The rename check of a tag chip lives here too. Each change is one call of the
// address-book model.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// What the page's dialogs use of the address-book model.
class AddressBookEdits {
 public:
  virtual ~AddressBookEdits() = default;
  virtual std::vector<std::string> currentTags() const = 0;
  virtual bool currentIsPersonal() const = 0;
  // True when the current book reached its limit; the model shows its own notice then.
  virtual bool isCurrentFull() = 0;
  virtual bool idContainByCurrent(const std::string& id) = 0;
  // None on success, else the error text.
  virtual runtime::Task<std::optional<std::string>> addIdToCurrent(std::string id, std::string alias,
                                                                   std::string password, std::vector<std::string> tags,
                                                                   std::string note) = 0;
  // Not awaited by the dialog.
  virtual void addTags(std::vector<std::string> names) = 0;
};

// Tag names of a typed list: split at every run of Unicode white space, commas and semicolons; empty parts dropped.
std::vector<std::string> split_tag_names(const std::string& text);
// The first reserved name among `names`: "Untagged", then its translation; none when there is none.
std::optional<std::string> reserved_tag_name(const std::vector<std::string>& names, const std::string& translatedUntagged);
// A tag rename as typed: "Can not be empty", "Already exists" (another tag of the book), or none when accepted.
std::optional<std::string> tag_rename_error(const std::string& typed, const std::string& oldName,
                                            const std::vector<std::string>& bookTags);

void abAddTagDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookEdits& ab);
void addIdToCurrentAbDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookEdits& ab);

}  // namespace velmora::ui::common
