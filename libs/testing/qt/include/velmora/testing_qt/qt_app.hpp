#pragma once
// The one QApplication of a test process, and bounded waits on its event loop.
//
// The application is made at the first call and lives until the process ends (Qt allows one per process, and
// widgets of later tests need it). It runs on the "offscreen" platform unless QT_QPA_PLATFORM names another (a test
// run under a real X server sets "xcb"). Qt's defaults are kept otherwise, quitting when the last window closes
// included: a test of code that must keep running shows that the code turns this off itself.
//
// Threads: the test's main thread only, like every Qt widget call.

#include <QApplication>
#include <chrono>
#include <functional>

namespace velmora::testing_qt {

QApplication& qt_app();

// Derive a fixture from it first: members that are widgets need the application before they are made.
struct WithQtApp {
  WithQtApp() { qt_app(); }
};

// Processes events until `done()` holds or `limit` passed; returns done(), which the caller asserts on.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// A few turns of the event loop, for "nothing happens" checks and for letting posted work run.
void spin_turns(int turns = 5);

}  // namespace velmora::testing_qt
