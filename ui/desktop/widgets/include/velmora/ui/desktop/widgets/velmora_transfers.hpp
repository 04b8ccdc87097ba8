#pragma once
// The window's full transfer list "文件传输" (`VelmoraTransferList`, opened by `showVelmoraTransfers` at the top
// right of the window) and the entry button that opens it (`VelmoraTransferEntry`: hidden while the list is
// empty, else "文件传输" and the number of running tasks). The list attaches the window's transfer model while it
// is shown; the entry attaches it while the entry is shown, so that it can appear at all in a window with no other
// transfer view. UI thread only.

#include <QDialog>
#include <QPushButton>

#include "velmora/ui/models/velmora_transfer_model.hpp"

class QVBoxLayout;
class QLabel;

namespace velmora::ui::desktop::widgets {

class VelmoraTransferList final : public QDialog {
 public:
  static constexpr int kMaxWidth = 460;
  explicit VelmoraTransferList(models::VelmoraTransfers& model, QWidget* parent = nullptr);
  ~VelmoraTransferList() override;
  QLabel* summary() const { return summary_; }
  QLabel* message() const { return message_; }
  // The rows' cancel buttons, in list order (null for a row without one).
  std::vector<QPushButton*> cancelButtons() const { return cancels_; }

 private:
  void rebuild();
  models::VelmoraTransfers& model_;
  QVBoxLayout* rows_ = nullptr;
  QWidget* rows_body_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<QPushButton*> cancels_;
  runtime::Subscription changes_;
};

void showVelmoraTransfers(QWidget* parent, models::VelmoraTransfers& model);

class VelmoraTransferEntry final : public QPushButton {
 public:
  explicit VelmoraTransferEntry(models::VelmoraTransfers& model, QWidget* parent = nullptr);
  ~VelmoraTransferEntry() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  models::VelmoraTransfers& model_;
  bool attached_ = false;
  runtime::Subscription changes_;
};

}  // namespace velmora::ui::desktop::widgets
