#pragma once
// A QApplication for the UI's widget tests (the engine's and the launcher's) and a bounded wait on its event loop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace ui_engine::testing_support {

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "velmora_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    auto* made = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return made;
  }();
  return *instance;
}

// Derive from it first: members that are widgets need the application before they are made.
struct WithApp {
  WithApp() { app(); }
};

// Processes events until `done()` or `limit_ms`; the caller asserts on `done()` afterwards.
template <class Done>
bool spin_until(Done done, int limit_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit_ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// A few turns of the loop, for "nothing happens" checks.
inline void spin_turns(int turns = 5) {
  for (int i = 0; i < turns; ++i) QApplication::processEvents();
}

}  // namespace ui_engine::testing_support
