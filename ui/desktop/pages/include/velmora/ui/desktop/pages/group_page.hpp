#pragma once
// The home page's "Accessible devices" tab as far as its states go: the refresh tool that spins while the group pull
// runs, and the page by state: no user logged in, the user model's network error, a first pull running with nothing
// listed yet, or the error banner over the body. The lists themselves come with the group model.

#include <QWidget>
#include <functional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::desktop::pages {

enum class GroupPageContent { login, networkError, progress, body };

// The page's content: no user name (blank after trimming) -> login; a network error text -> networkError; loading
// with every list empty -> progress; else the body under the error banner.
GroupPageContent group_page_content(const std::string& userName, const std::string& networkError, bool loading,
                                    bool listsEmpty);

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
};

class GroupPageView final : public QWidget {
 public:
  explicit GroupPageView(GroupPageDeps deps, QWidget* parent = nullptr);
  GroupPageContent content() const { return content_; }
  QWidget* refreshTool() const { return refresh_; }
  QWidget* shown() const { return shown_; }

 private:
  void refresh();
  GroupPageDeps deps_;
  GroupPageContent content_ = GroupPageContent::login;
  QWidget* refresh_ = nullptr;
  QWidget* shown_ = nullptr;
  runtime::Subscription user_, network_, loading_;
};

}  // namespace velmora::ui::desktop::pages
