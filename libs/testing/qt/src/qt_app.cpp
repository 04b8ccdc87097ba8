#include "velmora/testing_qt/qt_app.hpp"

#include <QElapsedTimer>
#include <QEventLoop>

#include "velmora/testing/temp_dir.hpp"

namespace velmora::testing_qt {

QApplication& qt_app() {
  static QApplication* const instance = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a runtime folder Qt makes /tmp/runtime-<user> in the machine's shared temporary folder, where it
    // outlives the test (and belongs to whoever ran it first). A folder of this process, gone at its end, instead;
    // the programs a test starts inherit it.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
      static const velmora::testing::TempDir runtime("velmora-qt-runtime");  // mkdtemp: 0700, as Qt wants it
      qputenv("XDG_RUNTIME_DIR", QByteArray(runtime.path().c_str()));
    }
    static int argc = 1;
    static char name[] = "velmora_qt_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  qt_app();
  QElapsedTimer timer;
  timer.start();
  // The answer is the last check's: checking once more after the loop could see a state that has just passed
  // (and costs another round of whatever the check runs).
  for (;;) {
    if (done()) return true;
    if (timer.elapsed() >= limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

void spin_turns(int turns) {
  qt_app();
  for (int i = 0; i < turns; ++i) QApplication::processEvents();
}

}  // namespace velmora::testing_qt
