#pragma once
// The product's install and upgrade page: the installed copy's version and the installer's stage read from the
// core once a second, the install (or upgrade) command with its confirmations before ending remote connections
// or repairing the old background, and opening the installed app when done. The core does the installing; the
// page sends the command and shows what the core reports. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

class QLabel;
class QPushButton;
class QProgressBar;

namespace velmora::ui::desktop::pages {

struct VelmoraInstallerDeps {
  std::function<bridge::ParlaneImpl*()> core;
  runtime::Scheduler* scheduler = nullptr;
  common::OverlayDialogManager* dialogs = nullptr;
  common::ThemeData theme;
  std::string version;  // the running package's version and build, empty until known
  std::string build;
};

// The confirmation before an upgrade that ends connections (`repair` false) or repairs the old background.
runtime::Task<bool> velmoraConfirmInstallation(common::OverlayDialogManager& dialogs, bool repair);

class VelmoraInstallerState {
 public:
  explicit VelmoraInstallerState(VelmoraInstallerDeps deps);
  ~VelmoraInstallerState();
  void start();
  runtime::Task<void> refresh();
  runtime::Task<void> install(bool recheck = false);
  // The primary button's label and the secondary's presence for the current stage.
  std::string primaryLabel() const;
  bool offersRecheck() const;

  std::function<void()> changed;
  bool installed = false, installing = false, done = false, refreshing = false, confirming = false;
  std::string stage, installedVersion, message;

 private:
  void arm();
  VelmoraInstallerDeps deps_;
  runtime::ScopedTimer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class VelmoraInstaller : public QWidget {
 public:
  explicit VelmoraInstaller(VelmoraInstallerDeps deps, QWidget* parent = nullptr);
  ~VelmoraInstaller() override;
  VelmoraInstallerState& state() { return *state_; }

 private:
  void rebuild();
  std::unique_ptr<VelmoraInstallerState> state_;
  QLabel* heading_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* installed_line_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* note_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* primary_ = nullptr;
  QPushButton* recheck_ = nullptr;
};

}  // namespace velmora::ui::desktop::pages
