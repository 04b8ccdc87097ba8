#include "velmora/testing_qt/window_manager.hpp"

#include <QWidget>
#include <chrono>
#include <map>
#include <vector>

#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::testing_qt {

namespace {

using namespace std::chrono_literals;

testing::ProcessOptions bounded() {
  testing::ProcessOptions options;
  options.timeout = 5000ms;  // a `wmctrl -m` can hang on a busy machine
  return options;
}

bool answers_as_openbox() {
  const testing::ProcessResult r = testing::run_process({"wmctrl", "-m"}, bounded());
  return r.exit_code == 0 && r.out.find("Openbox") != std::string::npos;
}

// openbox sets the frame's extents on a window once it manages it.
bool framed(const QWidget& window) {
  const testing::ProcessResult r =
      testing::run_process({"xprop", "-id", std::to_string(window.winId()), "_NET_FRAME_EXTENTS"}, bounded());
  return r.exit_code == 0 && r.out.find('=') != std::string::npos;
}

std::string log_end(const std::filesystem::path& log) {
  std::string text = std::filesystem::exists(log) ? testing::read_file(log) : std::string();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

StartedWindowManager start_openbox(const std::filesystem::path& log) {
  qt_app();
  std::string failures;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto wm = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"}, std::map<std::string, std::string>{}, "/dev/null",
        log.string());
    // An answer counts only while our openbox still runs: the one before it may answer for a moment after ours
    // has exited.
    const bool answered = spin_until([&] { return wm->running() && answers_as_openbox(); }, 10s) && wm->running();
    if (!answered) {
      failures += wm->running() ? " no answer to wmctrl -m within 10 s;" : " openbox exited at its start;";
      continue;
    }
    bool managing = false;
    for (int probe_number = 0; probe_number < 3 && !managing; ++probe_number) {
      QWidget probe;
      probe.resize(100, 100);
      probe.show();
      managing = spin_until([&] { return framed(probe); }, 3s);
    }
    if (managing && wm->running()) return {std::move(wm), {}};
    failures += " a probe window was never framed;";
  }
  return {nullptr, "openbox did not come up:" + failures + " its log ends: " + log_end(log)};
}

}  // namespace velmora::testing_qt
