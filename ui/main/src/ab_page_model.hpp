#pragma once
// The address-book page's model over the window's account models: what the page reads of the user and the current
// book, the edits it asks for (through the address-book model and the window's dialogs) and the switches' options.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/address_book_page_dialogs.hpp"
#include "velmora/ui/desktop/pages/address_book_page.hpp"
#include "velmora/ui/models/account_models.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::main {

struct AbPageModelDeps {
  models::AccountModels* models = nullptr;
  bridge::ParlaneImpl* core = nullptr;
  common::DialogEnvironment* env = nullptr;
  common::OverlayDialogManager* dialogs = nullptr;
  runtime::TaskSet* tasks = nullptr;
  std::function<void()> login;
  // Whether the build fixes an option; whether it is a custom client (the off value of a switch is then "N").
  std::function<bool(const std::string&)> optionFixed;
  bool customClient = false;
  // The colour dialog of a tag: the chosen colour (ARGB), or none when cancelled.
  std::function<std::optional<std::int64_t>(std::int64_t current)> pickColour;
};

class AbPageModel final : public desktop::pages::AddressBookPageModel, public common::AddressBookEdits {
 public:
  explicit AbPageModel(AbPageModelDeps deps);

  // AddressBookPageModel
  runtime::Subscription listen(std::function<void()> changed) override;
  std::string userName() const override;
  std::string networkError() const override;
  bool lastAnswerHadError() const override;
  bool legacy() const override;
  std::vector<std::string> bookNames() const override;
  std::string currentName() const override;
  std::string translatedName(const std::string& name) const override;
  bool writable() const override;
  models::AbBookFacts bookFacts() const override;
  std::vector<std::string> tags() const override;
  std::vector<std::string> selectedTags() const override;
  std::int64_t tagColor(const std::string& tag) const override;
  bool loading() const override;
  bool currentEmpty() const override;
  std::string pullError() const override;
  std::string pushError() const override;
  bool sortTags() const override;
  bool syncWithRecent() const override;
  bool filterByIntersection() const override;
  bool optionFixed(const std::string& key) const override;
  void setSelectedTags(std::vector<std::string> tags) override;
  void clearPullErrors() override;
  void clearPushError() override;
  void setSortTags(bool on) override;
  void setSyncWithRecent(bool on) override;
  void setFilterByIntersection(bool on) override;
  void chooseBook(const std::string& name) override;
  void login() override;
  void retry() override;
  void addId() override;
  void addTag() override;
  void openWebConsole() override;
  void renameTag(const std::string& tag) override;
  void changeTagColor(const std::string& tag) override;
  void deleteTag(const std::string& tag) override;

  // AddressBookEdits
  std::vector<std::string> currentTags() const override { return tags(); }
  bool currentIsPersonal() const override;
  bool isCurrentFull() override;
  bool idContainByCurrent(const std::string& id) override;
  runtime::Task<std::optional<std::string>> addIdToCurrent(std::string id, std::string alias, std::string password,
                                                           std::vector<std::string> tags, std::string note) override;
  void addTags(std::vector<std::string> names) override;

 private:
  void bindBook();
  void changed();
  std::string offValue() const;
  models::AbModel& books() const { return deps_.models->books(); }

  AbPageModelDeps deps_;
  runtime::Observable<int> changes_{0};
  std::vector<runtime::Subscription> fixed_, book_;
  std::string boundName_;
  bool bound_ = false;
};

}  // namespace velmora::ui::main
