#pragma once
// The platform's own quit on Linux: SIGINT, SIGTERM and SIGHUP end the application loop the same way the host
// channel's "terminate" does, so windows, the core binding and files are closed by their owners instead of the
// process dying in the middle of a write.

#include <QSocketNotifier>
#include <memory>

namespace velmora::host {

class QuitSignals {
 public:
  // Installs the handlers; call once, on the main thread, after QApplication exists.
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmora::host
