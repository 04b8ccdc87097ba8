#pragma once
// The home page's "Accessible devices" tab (its refresh tool is the peer area bar's), the page by state: no user logged in, the user model's network error, a first pull running with nothing listed yet, or the
// error banner over the body. The body is the left panel (search field, device groups and users; a click narrows
// the devices to that group or user, a second click widens them again) beside the devices as peer cards.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/account_records.hpp"
#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLineEdit;
class QListWidget;

namespace velmora::ui::desktop::pages {

enum class GroupPageContent { login, networkError, progress, body };

// The page's content: no user name (blank after trimming) -> login; a network error text -> networkError; loading
// with every list empty -> progress; else the body under the error banner.
GroupPageContent group_page_content(const std::string& userName, const std::string& networkError, bool loading,
                                    bool listsEmpty);

// The user's display name when it is not blank, else the login name.
std::string display_name_or_name(const common::rvks::UserPayload& user);

// One row of the left list: device groups first, then users, each filtered by the search text.
struct AccessibleItem {
  bool deviceGroup = false;
  std::string name;   // the group's or user's name (what the selection holds)
  std::string label;  // shown text: a display name shared by two shown users gains " (@name)"
  bool me = false;    // the logged-in user's row (the "Me" badge)
  bool selected = false;
  bool operator==(const AccessibleItem&) const = default;
};

struct AccessibleState {
  std::vector<common::rvks::DeviceGroupPayload> deviceGroups;
  std::vector<common::rvks::UserPayload> users;
  std::string search;        // searchAccessibleItemNameText
  bool selectedIsGroup = false;
  std::string selected;      // selectedAccessibleItemName
};

std::vector<AccessibleItem> accessible_items(const AccessibleState& state, const std::string& myName);

// The selection after a click on a row: the same row again clears it (whatever kind was selected before only the
// name is compared, so a user named like the selected group clears it too).
struct AccessibleSelection {
  bool isDeviceGroup = false;
  std::string name;
  bool operator==(const AccessibleSelection&) const = default;
};
AccessibleSelection click_accessible_item(const AccessibleItem& item, const std::string& currentName);

// Whether a device is listed: the search text matches its user or its device group, then the selection narrows.
bool accessible_peer_shown(const AccessibleState& state, const common::rvks::Peer& peer);

// The body: the left panel over the group model's observables, and the devices view beside it.
struct GroupBodyDeps {
  common::ThemeData theme;
  runtime::Observable<std::vector<common::rvks::DeviceGroupPayload>>* deviceGroups = nullptr;
  runtime::Observable<std::vector<common::rvks::UserPayload>>* users = nullptr;
  runtime::Observable<bool>* isSelectedDeviceGroup = nullptr;
  runtime::Observable<std::string>* selectedName = nullptr;
  runtime::Observable<std::string>* searchText = nullptr;
  std::function<std::string()> myName;
  // The devices (a peers view whose filter is accessible_peer_shown) and its refilter after a selection change.
  QWidget* devices = nullptr;
  std::function<void()> refilter;
  std::function<std::string(const std::string&)> translate;
};

class GroupBodyView final : public QWidget {
 public:
  explicit GroupBodyView(GroupBodyDeps deps, QWidget* parent = nullptr);
  QLineEdit* searchField() const { return search_; }
  QListWidget* itemList() const { return list_; }
  const std::vector<AccessibleItem>& items() const { return items_; }
  // A click on the row (as the list's click makes it).
  void clickItem(int row);

 private:
  void refreshList();
  GroupBodyDeps deps_;
  QLineEdit* search_ = nullptr;
  QListWidget* list_ = nullptr;
  std::vector<AccessibleItem> items_;
  runtime::Subscription groups_, users_, kind_, selected_, searched_;
};

struct GroupPageDeps {
  common::ThemeData theme;
  runtime::Observable<std::string>* userName = nullptr;
  runtime::Observable<std::string>* networkError = nullptr;
  runtime::Observable<bool>* loading = nullptr;
  runtime::Observable<std::string>* loadError = nullptr;
  std::function<bool()> listsEmpty;
  // The account server's last answer carried an error (the network tip is then left out).
  std::function<bool()> lastAnswerHadError;
  // loginDialog (none: the "Login" button is shown disabled), refreshCurrentUser, the forced pull.
  std::function<void()> login, retry, pull;
  std::function<std::string(const std::string&)> translate;
  // The body under the error banner, made again each time the page shows it; none: an empty area.
  std::function<QWidget*()> body;
};

class GroupPageView final : public QWidget {
 public:
  explicit GroupPageView(GroupPageDeps deps, QWidget* parent = nullptr);
  GroupPageContent content() const { return content_; }
  QWidget* shown() const { return shown_; }

 private:
  void refresh();
  GroupPageDeps deps_;
  GroupPageContent content_ = GroupPageContent::login;
  QWidget* shown_ = nullptr;
  runtime::Subscription user_, network_, loading_;
};

}  // namespace velmora::ui::desktop::pages
