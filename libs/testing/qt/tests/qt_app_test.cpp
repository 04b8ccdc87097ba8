#include "velmora/testing_qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

namespace velmora::testing_qt {
namespace {

class QtAppTest : public WithQtApp, public ::testing::Test {};

TEST_F(QtAppTest, OneOffscreenApplicationForTheWholeProcess) {
  EXPECT_EQ(&qt_app(), &qt_app());
  EXPECT_EQ(QApplication::instance(), &qt_app());
  // Offscreen unless the environment named a platform before the application was made.
  const QString named = qEnvironmentVariable("QT_QPA_PLATFORM");
  EXPECT_FALSE(named.isEmpty());
  EXPECT_EQ(QGuiApplication::platformName(), named);
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed()) << "Qt's own default stays";
  QWidget widget;
  widget.show();
  EXPECT_TRUE(spin_until([&] { return widget.isVisible(); }));
}

// Qt's runtime folder is never the one it would make in the machine's shared temporary folder, which would stay
// there after the test.
TEST_F(QtAppTest, TheRuntimeFolderIsNoneInTheSharedTemporaryFolder) {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  ASSERT_FALSE(runtime.isEmpty());
  EXPECT_FALSE(runtime.startsWith(QStringLiteral("/tmp/runtime-"))) << runtime.toStdString();
  EXPECT_TRUE(QFileInfo(runtime).isDir()) << runtime.toStdString();
}

TEST_F(QtAppTest, SpinUntilStopsWhenDoneOrAtItsLimit) {
  bool fired = false;
  QTimer::singleShot(10, [&] { fired = true; });
  EXPECT_TRUE(spin_until([&] { return fired; }));

  int checks = 0;
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(spin_until(
      [&] {
        ++checks;
        return false;
      },
      std::chrono::milliseconds(60)));
  EXPECT_GE(timer.elapsed(), 60);
  EXPECT_GT(checks, 1);
}

TEST_F(QtAppTest, SpinTurnsRunsPostedWork) {
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  spin_turns();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmora::testing_qt
