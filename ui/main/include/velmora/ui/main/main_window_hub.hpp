#pragma once
// The main window as the hub of the app: it answers the window methods that sub-windows send it, ends the app when
// no window is shown any more (closing every sub-window first and asking the host to terminate), and polls the core
// states its home page shows. Set up when the main window's home page starts and torn down when it ends. UI thread
// only.

#include <memory>
#include <string>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::main {

class Launcher;

class MainWindowHub {
 public:
  explicit MainWindowHub(Launcher& launcher);
  ~MainWindowHub();
  MainWindowHub(const MainWindowHub&) = delete;
  MainWindowHub& operator=(const MainWindowHub&) = delete;

  // The handler of window methods sent to the main window.
  runtime::Task<runtime::Value> handle(std::string method, runtime::Value arguments, std::int64_t from);
  runtime::Task<void> onActiveWindowChanged();
  runtime::Task<void> poll();
  runtime::Task<void> start_service(bool start);

  // The home page's states the poll keeps.
  std::string coreError;
  runtime::Observable<bool> serviceStopped{false};
  bool screenRecordingCheckPending = false;
  bool accessibilityCheckPending = false;
  bool inputMonitoringCheckPending = false;
  int rebuilds = 0;

  static constexpr std::chrono::milliseconds kPollInterval{1000};
  static constexpr std::chrono::milliseconds kTerminateRepeat{30};

 private:
  runtime::Task<void> poll_forever();
  runtime::Task<void> terminate_repeatedly();
  void log(const std::string& line) const;

  Launcher& launcher_;
  bool closing_ = false;
  runtime::Subscription links_;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::main
