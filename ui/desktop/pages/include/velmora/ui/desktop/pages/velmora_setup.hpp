#pragma once
// The visible side of the readiness checklist: the gate that shows the product's content only while the checklist
// is ready (the checklist page otherwise, and again whenever it stops being ready), and the checklist page: the
// summary of items ready, the rows in three sections (install and service, permissions and network, accounts; two
// columns when wide), the model's message and the two actions (check everything again, restart for permissions).
// A row can be activated unless the model is busy or the item passed (the accounts row always can). Outside the
// product build the gate shows its content at once and makes no model. UI thread only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "velmora/ui/models/velmora_preparation.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

class VelmoraSetupPage final : public QWidget {
 public:
  VelmoraSetupPage(std::shared_ptr<models::VelmoraPreparation> model, bool embedded, bool settingsPage,
                   std::function<void()> onRepairService = {}, QWidget* parent = nullptr);
  ~VelmoraSetupPage() override;
  void rebuild();
  // The rows' widgets are named "setupRow_<id>", the actions "setupRecheck" and "setupRestart".

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::shared_ptr<models::VelmoraPreparation> model_;
  bool embedded_;
  bool settings_page_;
  std::function<void()> on_repair_service_;
  QWidget* content_ = nullptr;
  bool refreshed_ = false;
  bool wide_ = false;
  runtime::Subscription changes_;
};

class VelmoraSetupGate final : public QWidget {
 public:
  // `model` is null outside the product build: the content is shown at once.
  VelmoraSetupGate(std::shared_ptr<models::VelmoraPreparation> model, std::function<QWidget*()> builder,
                   QWidget* parent = nullptr);
  ~VelmoraSetupGate() override;
  bool showsContent() const { return content_ != nullptr; }

 private:
  void follow();
  std::shared_ptr<models::VelmoraPreparation> model_;
  std::function<QWidget*()> builder_;
  QWidget* content_ = nullptr;
  VelmoraSetupPage* page_ = nullptr;
  runtime::Subscription changes_;
};

}  // namespace velmora::ui::desktop::pages
