#include "ab_page_model.hpp"

#include <algorithm>

#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/models/user_model.hpp"

namespace velmora::ui::main {

namespace {

runtime::Task<void> open_console(bridge::ParlaneImpl* core, std::function<void(const std::string&)> open) {
  auto asked = core->mainGetApiServer();
  auto answer = co_await asked;
  if (!answer || !open) co_return;
  // Only a web address: the server's text could name a file or a program's scheme.
  if (const auto address = models::web_console_address(*answer)) open(*address);
}

runtime::Task<void> store_option(bridge::ParlaneImpl* core, std::string key, std::string value) {
  auto stored = core->mainSetLocalOption(key, value);
  (void)co_await stored;
}

runtime::Task<void> run_bool(runtime::Task<bool> task) { (void)co_await std::move(task); }

}  // namespace

AbPageModel::AbPageModel(AbPageModelDeps deps) : deps_(std::move(deps)) {
  models::UserModel& user = deps_.models->user();
  auto again = [this] { changed(); };
  fixed_.push_back(user.userName.listen([again](const std::string&) { again(); }));
  fixed_.push_back(user.networkError.listen([again](const std::string&) { again(); }));
  fixed_.push_back(books().currentName.listen([again](const std::string&) { again(); }));
  fixed_.push_back(books().listPullError.listen([again](const std::string&) { again(); }));
  fixed_.push_back(books().usesLegacyAb.listen([again](const bool&) { again(); }));
  fixed_.push_back(books().sortTags.listen([again](const bool&) { again(); }));
  fixed_.push_back(books().filterByIntersection.listen([again](const bool&) { again(); }));
  // Every pull and edit ends with the list's reload: the books themselves may have been replaced.
  if (books().peersModel) fixed_.push_back(books().peersModel->listen(again));
  bindBook();
}

void AbPageModel::bindBook() {
  models::BaseAb& book = books().current();
  book_.clear();
  auto again = [this] { changes_.refresh(); };
  book_.push_back(book.tags.listen([again](const auto&) { again(); }));
  book_.push_back(book.tagColors.listen([again](const auto&) { again(); }));
  book_.push_back(book.selectedTags.listen([again](const auto&) { again(); }));
  book_.push_back(book.pullError.listen([again](const auto&) { again(); }));
  book_.push_back(book.pushError.listen([again](const auto&) { again(); }));
  book_.push_back(book.loading.listen([again](const auto&) { again(); }));
  book_.push_back(book.peers.listen([again](const auto&) { again(); }));
}

void AbPageModel::changed() {
  bindBook();
  changes_.refresh();
}

runtime::Subscription AbPageModel::listen(std::function<void()> changed) {
  return changes_.listen([changed](const int&) { changed(); });
}

std::string AbPageModel::userName() const { return deps_.models->user().userName.get(); }
std::string AbPageModel::networkError() const { return deps_.models->user().networkError.get(); }
bool AbPageModel::lastAnswerHadError() const { return deps_.models->user().serverError.get(); }
bool AbPageModel::legacy() const { return books().usesLegacyAb.get(); }
std::vector<std::string> AbPageModel::bookNames() const { return books().addressBookNames(); }
std::string AbPageModel::currentName() const { return books().currentName.get(); }

std::string AbPageModel::translatedName(const std::string& name) const {
  if (name == models::kPersonalAbName && deps_.env != nullptr) return deps_.env->tr(name);
  return name;
}

bool AbPageModel::writable() const {
  const std::vector<std::string> names = books().addressBooksCanWrite();
  return std::find(names.begin(), names.end(), currentName()) != names.end();
}

models::AbBookFacts AbPageModel::bookFacts() const {
  models::AbBookFacts facts;
  facts.legacyOnly = legacy();
  models::BaseAb& book = books().current();
  facts.personal = book.isPersonal();
  if (auto* shared = dynamic_cast<models::Ab*>(&book)) {
    facts.rule = shared->profile().rule;
    facts.owner = shared->profile().owner;
  }
  return facts;
}

std::vector<std::string> AbPageModel::tags() const { return books().current().tags.get(); }
std::vector<std::string> AbPageModel::selectedTags() const { return books().current().selectedTags.get(); }
std::int64_t AbPageModel::tagColor(const std::string& tag) const { return books().getCurrentAbTagColor(tag); }
bool AbPageModel::loading() const { return books().current().loading.get(); }
bool AbPageModel::currentEmpty() const {
  return books().current().peers.get().empty() && books().current().tags.get().empty();
}
std::string AbPageModel::pullError() const { return books().listPullError.get(); }
std::string AbPageModel::pushError() const { return books().current().pushError.get(); }
bool AbPageModel::sortTags() const { return books().sortTags.get(); }
bool AbPageModel::syncWithRecent() const { return books().shouldSyncAb(); }
bool AbPageModel::filterByIntersection() const { return books().filterByIntersection.get(); }
bool AbPageModel::optionFixed(const std::string& key) const { return deps_.optionFixed && deps_.optionFixed(key); }

void AbPageModel::setSelectedTags(std::vector<std::string> tags) { books().current().selectedTags.set(std::move(tags)); }
void AbPageModel::clearPullErrors() { books().clearPullErrors(); }
void AbPageModel::clearPushError() { books().current().pushError.set(std::string()); }

std::string AbPageModel::offValue() const { return deps_.customClient ? "N" : ""; }

void AbPageModel::setSortTags(bool on) {
  deps_.tasks->add(store_option(deps_.core, "sync-ab-tags", on ? "Y" : offValue()));
  books().sortTags.set(on);
}

void AbPageModel::setSyncWithRecent(bool on) { deps_.tasks->add(books().setShouldAsync(on, deps_.customClient)); }

void AbPageModel::setFilterByIntersection(bool on) {
  deps_.tasks->add(store_option(deps_.core, "filter-ab-by-intersection", on ? "Y" : offValue()));
  books().filterByIntersection.set(on);
}

void AbPageModel::chooseBook(const std::string& name) {
  if (optionFixed("current-ab-name")) return;
  deps_.tasks->add(books().setCurrentName(name));
  runtime::start_detached(deps_.core->setLocalUiOption("current-ab-name", name));
}

void AbPageModel::login() {
  if (deps_.login) deps_.login();
}

void AbPageModel::retry() { deps_.tasks->add(deps_.models->user().refreshCurrentUser()); }

void AbPageModel::addId() { common::addIdToCurrentAbDialog(*deps_.env, *deps_.dialogs, *this); }
void AbPageModel::addTag() { common::abAddTagDialog(*deps_.env, *deps_.dialogs, *this); }

void AbPageModel::openWebConsole() {
  deps_.tasks->add(open_console(deps_.core, deps_.env != nullptr ? deps_.env->openUrl : nullptr));
}

void AbPageModel::renameTag(const std::string& tag) {
  const std::vector<std::string> book_tags = tags();
  common::DialogEnvironment* env = deps_.env;
  runtime::TaskSet* tasks = deps_.tasks;
  models::AbModel* model = &books();
  common::renameDialog(
      *env, *deps_.dialogs, tag,
      [tasks, model, tag](std::string typed) {
        const std::string name = QString::fromStdString(typed).trimmed().toStdString();
        if (name != tag) tasks->add(run_bool(model->renameTag(tag, name)));
      },
      [env, tag, book_tags](const std::string& typed) -> std::optional<std::string> {
        const auto error = common::tag_rename_error(typed, tag, book_tags);
        if (!error) return std::nullopt;
        return env->tr(*error);
      });
}

void AbPageModel::changeTagColor(const std::string& tag) {
  const std::int64_t present = tagColor(tag);
  if (!deps_.pickColour) return;
  const std::optional<std::int64_t> chosen = deps_.pickColour(present);
  if (chosen && *chosen != present) deps_.tasks->add(run_bool(books().setTagColor(tag, *chosen)));
}

void AbPageModel::deleteTag(const std::string& tag) { deps_.tasks->add(run_bool(books().deleteTag(tag))); }

bool AbPageModel::currentIsPersonal() const { return books().current().isPersonal(); }
bool AbPageModel::isCurrentFull() { return books().isCurrentAbFull(); }
bool AbPageModel::idContainByCurrent(const std::string& id) { return books().idContainByCurrent(id); }

runtime::Task<std::optional<std::string>> AbPageModel::addIdToCurrent(std::string id, std::string alias,
                                                                      std::string password,
                                                                      std::vector<std::string> tags, std::string note) {
  auto added = books().addIdToCurrent(std::move(id), std::move(alias), std::move(password), std::move(tags),
                                      std::move(note));
  co_return co_await std::move(added);
}

void AbPageModel::addTags(std::vector<std::string> names) { deps_.tasks->add(run_bool(books().addTags(std::move(names)))); }

}  // namespace velmora::ui::main
