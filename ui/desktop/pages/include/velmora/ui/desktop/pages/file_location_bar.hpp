#pragma once
// The location bar of a file pane: the current folder as a breadcrumb (each part opens the folder up to it, a drive
// menu at its end), as an editable path, or as the search field that filters the pane's list. A tap on the bar
// outside its items switches between the breadcrumb and the path; "Search" shows the field, "Clear" empties the
// filter and goes back to the breadcrumb; the path field going out of focus goes back too, the search field stays.
// Enter opens the field's text as a folder in either mode.

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/models/file_transfer_model.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace velmora::ui::desktop::pages {

enum class LocationStatus { bread, pathLocation, fileSearchBar };

class FileLocationBar final : public QWidget {
 public:
  struct Hooks {
    std::function<void(const std::string& path)> open;
    // The search text changed (the pane clears its selection and filters its list).
    std::function<void(const std::string& text)> searchText;
    // The drives of a Windows side for the drive menu (asked each time it opens).
    std::function<runtime::Task<models::ListingResult>()> readDrives;
    // Shows a busy dialog while the drives are read; the answer takes it away after the read (it may outlive the
    // bar and the pane; empty when nothing was shown).
    std::function<std::function<void()>()> showLoading;
    std::function<std::string(const std::string&)> translate;
    std::function<void(const std::string&)> log;
    runtime::Scheduler* scheduler = nullptr;
  };

  explicit FileLocationBar(Hooks hooks, QWidget* parent = nullptr);
  ~FileLocationBar() override;

  // The pane's folder changed: the breadcrumb and the path follow, the mode stays.
  void setDirectory(const std::string& path, bool windowsSide);
  LocationStatus status() const { return status_; }
  const std::string& searchText() const { return search_text_; }
  // A tap on the bar outside its items and its field.
  void tapBar();
  // The Search (or Clear) button's action by the mode.
  void pressSearch();
  // Builds the drive menu ("/" or "This PC", then a Windows side's drives) and shows it under the breadcrumb.
  runtime::Task<void> openDriveMenu();

  QLineEdit* field() const { return field_; }
  QPushButton* searchButton() const { return search_; }
  // The breadcrumb's buttons, in order.
  std::vector<QPushButton*> crumbs() const;
  QMenu* driveMenu() const { return drive_menu_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setStatus(LocationStatus status);
  void paintSearchButton();
  void rebuildCrumbs();
  void scrollCrumbsToEnd();
  std::string tr(const std::string& text) const { return hooks_.translate ? hooks_.translate(text) : text; }

  Hooks hooks_;
  LocationStatus status_ = LocationStatus::bread;
  std::string path_;
  bool windows_ = false;
  std::string search_text_;
  QWidget* bread_ = nullptr;
  QScrollArea* crumb_scroll_ = nullptr;
  QWidget* crumb_row_ = nullptr;
  QHBoxLayout* crumb_layout_ = nullptr;
  QPushButton* drives_ = nullptr;
  QLineEdit* field_ = nullptr;
  QAction* field_icon_ = nullptr;
  QPushButton* search_ = nullptr;
  QPointer<QMenu> drive_menu_;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
