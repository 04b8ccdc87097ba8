// Reduced motion as a desktop asks for it: Debian's xsettingsd, a real XSETTINGS manager, publishes
// "Gtk/EnableAnimations" on the virtual X server; the engine reads it each time it is asked.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <fstream>

#include "velmora/platform/ui_engine/reduced_motion.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::platform::ui_engine {
namespace {

// True once the engine's answer is `wanted`; the manager takes its selection and rereads its file on its own time.
bool answers_within(bool wanted, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    if (system_reduces_motion() == wanted) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return system_reduces_motion() == wanted;
}

TEST(ReducedMotionX11, FollowsTheDesktopSettingsManager) {
  velmora::testing_qt::qt_app();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  EXPECT_FALSE(system_reduces_motion()) << "no settings manager: animations stay on";

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string config = dir.filePath(QStringLiteral("xsettingsd.conf")).toStdString();
  std::ofstream(config) << "Net/ThemeName \"Adwaita\"\nGtk/EnableAnimations 0\n";
  QProcess manager;
  manager.start(QStringLiteral("xsettingsd"), {QStringLiteral("-c"), QString::fromStdString(config)});
  ASSERT_TRUE(manager.waitForStarted(10000)) << "xsettingsd (Debian package xsettingsd) did not start";
  EXPECT_TRUE(answers_within(true, 10000)) << "\"Gtk/EnableAnimations\" 0 asks for reduced motion";

  // The manager rereads its file on SIGHUP and publishes the change.
  std::ofstream(config) << "Gtk/EnableAnimations 1\n";
  ASSERT_EQ(::kill(static_cast<pid_t>(manager.processId()), SIGHUP), 0);
  EXPECT_TRUE(answers_within(false, 10000)) << "animations on again";

  manager.terminate();
  ASSERT_TRUE(manager.waitForFinished(10000));
  EXPECT_TRUE(answers_within(false, 10000)) << "the manager gone: nothing reduced";
}

}  // namespace
}  // namespace velmora::platform::ui_engine
