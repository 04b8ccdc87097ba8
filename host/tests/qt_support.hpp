#pragma once
// A QApplication for the host's tests and a bounded wait on its event loop.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace velmora::host::testing_support {

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "velmora_host_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// Derive from it first: members that are widgets need the application before they are made.
struct WithApp {
  WithApp() { app(); }
};

template <class Done>
bool spin_until(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

inline void spin_turns(int turns = 10) {
  for (int i = 0; i < turns; ++i) QApplication::processEvents();
}

}  // namespace velmora::host::testing_support
