#pragma once
// The home page's address-book tab: the login prompt while no account is signed in, the account's network error
// with its retry, the first pull's progress bar, the pull and push error banners, and beside the current book's
// peers the side panel: the book selector with its search, the "Tags" header with its menu (add ID, add tag,
// unselect, the switches, the web console), the tag chips (a tap selects, a right click in a writable book renames,
// recolours or deletes) and the strip of the account's rights on the book. Texts from the server are plain.

#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/models/ab_page_rules.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLabel;
class QListWidget;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace velmora::ui::desktop::pages {

// What the page reads of the account and its address-book model, and what it asks of them.
class AddressBookPageModel {
 public:
  virtual ~AddressBookPageModel() = default;
  // Called after any change of what the readers below answer.
  virtual runtime::Subscription listen(std::function<void()> changed) = 0;

  virtual std::string userName() const = 0;
  virtual std::string networkError() const = 0;
  virtual bool lastAnswerHadError() const = 0;
  virtual bool legacy() const = 0;
  virtual std::vector<std::string> bookNames() const = 0;
  virtual std::string currentName() const = 0;
  virtual std::string translatedName(const std::string& name) const = 0;
  virtual bool writable() const = 0;
  virtual models::AbBookFacts bookFacts() const = 0;
  virtual std::vector<std::string> tags() const = 0;
  virtual std::vector<std::string> selectedTags() const = 0;
  virtual std::int64_t tagColor(const std::string& tag) const = 0;
  virtual bool loading() const = 0;
  virtual bool currentEmpty() const = 0;
  virtual std::string pullError() const = 0;
  virtual std::string pushError() const = 0;
  virtual bool sortTags() const = 0;
  virtual bool syncWithRecent() const = 0;
  virtual bool filterByIntersection() const = 0;
  // The build fixes the option (its control cannot change it).
  virtual bool optionFixed(const std::string& key) const = 0;

  virtual void setSelectedTags(std::vector<std::string> tags) = 0;
  virtual void clearPullErrors() = 0;
  virtual void clearPushError() = 0;
  virtual void setSortTags(bool on) = 0;
  virtual void setSyncWithRecent(bool on) = 0;
  virtual void setFilterByIntersection(bool on) = 0;
  // Makes the book current and stores it as the last one.
  virtual void chooseBook(const std::string& name) = 0;
  virtual void login() = 0;
  virtual void retry() = 0;
  virtual void addId() = 0;
  virtual void addTag() = 0;
  virtual void openWebConsole() = 0;
  virtual void renameTag(const std::string& tag) = 0;
  virtual void changeTagColor(const std::string& tag) = 0;
  virtual void deleteTag(const std::string& tag) = 0;
};

enum class AddressBookContent { login, networkError, body };

class AddressBookPageView final : public QWidget {
 public:
  // `peers` is the current book's list (owned by the page from here on); `refilter` runs after a change.
  AddressBookPageView(common::ThemeData theme, AddressBookPageModel* model, QWidget* peers,
                      std::function<void()> refilter, std::function<std::string(const std::string&)> translate,
                      runtime::Observable<bool>* hideTagsPanel = nullptr, QWidget* parent = nullptr);

  AddressBookContent content() const { return content_; }
  QWidget* sidePanel() const { return side_; }
  QToolButton* bookSelector() const { return selector_; }
  QListWidget* tagList() const { return tags_; }
  // The menus as the page opens them (the caller owns the menu).
  QMenu* tagHeaderMenu();
  QMenu* bookMenu();
  // The action menu of the chip (none for "Untagged" or a read-only book).
  QMenu* tagMenu(const std::string& tag);
  // The permission strip's icons (object names "perm_<symbol>").
  QWidget* permissionStrip() const { return permissions_; }
  void tapTag(int row);

 private:
  void refresh();
  void refreshPanel();
  std::string tr(const std::string& key) const { return translate_ ? translate_(key) : key; }

  common::ThemeData theme_;
  AddressBookPageModel* model_;
  std::function<void()> refilter_;
  std::function<std::string(const std::string&)> translate_;
  runtime::Observable<bool>* hideTagsPanel_;
  AddressBookContent content_ = AddressBookContent::login;
  QVBoxLayout* column_ = nullptr;
  QWidget* shown_ = nullptr;  // the login button or the network-error view
  // The error the network-error view shows; it lives as long as that view.
  runtime::Observable<std::string>* networkText_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* progress_ = nullptr;
  QWidget* pullBanner_ = nullptr;
  QWidget* pushBanner_ = nullptr;
  QLabel* pullText_ = nullptr;
  QLabel* pushText_ = nullptr;
  QWidget* side_ = nullptr;
  QToolButton* selector_ = nullptr;
  QListWidget* tags_ = nullptr;
  QWidget* permissions_ = nullptr;
  std::vector<std::string> shownTags_;
  runtime::Subscription changed_, hidden_;
};

}  // namespace velmora::ui::desktop::pages
