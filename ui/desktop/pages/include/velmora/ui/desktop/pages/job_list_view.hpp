#pragma once
// The file manager's job list: one card per job row in the order the rows were made (name, status line, a progress
// bar with the percentage while a transfer runs, Resume for a paused job, Delete always), or the "No transfers in
// progress" card. It rebuilds whenever the model's rows change.

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "velmora/ui/models/file_transfer_model.hpp"

namespace velmora::ui::desktop::pages {

class JobListView final : public QWidget {
 public:
  JobListView(models::SessionContext& context, models::FileTransferModel& files, QWidget* parent = nullptr);
  void rebuild();

 protected:
  // A new theme draws the cards anew: their muted texts take the theme's text colour when made.
  void changeEvent(QEvent* event) override;

 private:
  QWidget* card(const models::TransferJob& job);
  std::string tr(const std::string& text) const { return context_.dialogs.tr(text); }

  models::SessionContext& context_;
  models::FileTransferModel& files_;
  QVBoxLayout* cards_ = nullptr;
  bool rebuilding_ = false;  // a rebuild for a theme change is on its way
};

}  // namespace velmora::ui::desktop::pages
