#include "velmora/testing_qt/qt_app.hpp"

#include <QElapsedTimer>
#include <QEventLoop>

namespace velmora::testing_qt {

QApplication& qt_app() {
  static QApplication* const instance = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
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
