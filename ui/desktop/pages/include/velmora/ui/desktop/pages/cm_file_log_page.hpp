#pragma once
// The connection manager's side page for a file-transfer client: what the client did to this computer's files,
// oldest first, one card per entry (the action, the path, the size, the speed and a progress bar while a transfer
// runs, the status once it ended), or a card "No transfers in progress" while the log is empty. It shows the file
// log model's shown log and redraws when that log or its entries change. Paths come from the other side and are
// plain text. UI thread only.

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/models/cm_file_model.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::desktop::pages {

// The label of an entry's action ("Send", "Receive", "Delete", "Create Folder", "Rename"), empty for none.
std::string cmFileActionLabel(models::CmFileAction action);
// The progress text of a running transfer: finished / total in percent, rounded, then "%".
std::string cmFileProgressText(int64_t finished, int64_t total);

class CmFileLogPage final : public QWidget {
 public:
  CmFileLogPage(models::CmFileModel& files, std::function<std::string(const std::string&)> translate,
                QWidget* parent = nullptr);
  ~CmFileLogPage() override;
  // The cards shown (none while the empty card shows).
  int entryCount() const;
  void rebuild();

 private:
  void followShownLog();
  QWidget* entryCard(const models::CmFileLog& entry);
  std::string tr(const std::string& key) const;

  models::CmFileModel& files_;
  std::function<std::string(const std::string&)> translate_;
  QWidget* empty_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_column_ = nullptr;
  runtime::Subscription shown_changes_;
  runtime::Subscription log_changes_;
};

}  // namespace velmora::ui::desktop::pages
