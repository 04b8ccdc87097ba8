// The weakly linked core: a missing library or entry point is said once, and calling what is missing does nothing.

#include "velmora/host/app/native_core.hpp"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <string>
#include <vector>

namespace velmora::host {
namespace {

std::vector<std::string> warnings;

void record_warning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) warnings.push_back(text.toStdString());
}

long warnings_naming(const std::string& word) {
  return std::count_if(warnings.begin(), warnings.end(),
                       [&](const std::string& line) { return line.find(word) != std::string::npos; });
}

TEST(NativeCore, MissingEntryPointsAreLoggedOnceAndTheirCallsDoNothing) {
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(&record_warning);
  {
    NativeCore core("libm.so.6");  // a library that is there but has neither entry point
    EXPECT_TRUE(core.loaded()) << core.load_error();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(core.core_main());
      EXPECT_FALSE(core.should_open_untitled_file());
    }
  }
  EXPECT_EQ(warnings_naming("parlane_core_main"), 1);
  EXPECT_EQ(warnings_naming("handle_applicationShouldOpenUntitledFile"), 1);

  warnings.clear();
  {
    NativeCore absent("/nonexistent/liblibparlane.so");
    EXPECT_FALSE(absent.loaded());
    EXPECT_FALSE(absent.load_error().empty());
    EXPECT_FALSE(absent.core_main());
    EXPECT_FALSE(absent.should_open_untitled_file());
  }
  qInstallMessageHandler(previous);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings_naming("native core not available"), 1);
}

}  // namespace
}  // namespace velmora::host
