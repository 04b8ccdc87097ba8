// Opening and closing a dialog through the overlay dialog manager (a message box with its buttons, drawn by the
// window's Qt layer) against a bare QDialog with a label and two buttons shown and closed, in the same run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

using namespace velmora::ui;

// Read before main runs. An unset, non-numeric, zero or negative value gives the default, as
// qEnvironmentVariableIntValue returns 0 when it can't read a number.
const int kWidth = qEnvironmentVariableIntValue("BENCH_W") > 0 ? qEnvironmentVariableIntValue("BENCH_W") : 800;
const int kHeight = qEnvironmentVariableIntValue("BENCH_H") > 0 ? qEnvironmentVariableIntValue("BENCH_H") : 600;

// Runs the scheduler's work first, so that the widget events it causes are handled in the same
// call. No event loop runs here and processEvents leaves deferred deletions waiting, so they are
// sent explicitly; otherwise closed widgets would pile up over the iterations.
void settle(runtime::ManualScheduler& scheduler) {
  scheduler.run_pending();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The window is declared after the manager and the scheduler, so it is destroyed before them,
// together with the overlay it owns.
void BM_OverlayDialogOpenClose(benchmark::State& state) {
  runtime::ManualScheduler scheduler;
  common::BackNavigation back;
  common::OverlayDialogManager manager(scheduler, back);
  common::DialogEnvironment env;
  env.scheduler = &scheduler;
  QWidget window;
  window.resize(kWidth, kHeight);
  common::views::apply_theme(window, common::MyTheme::lightTheme());
  common::views::QtOverlay::Look look;
  look.theme = []() -> const common::ThemeData& { return common::MyTheme::lightTheme(); };
  auto* overlay = new common::views::QtOverlay(&window, look);
  manager.keyState().setOverlay(overlay);
  window.show();
  // Takes the window's first show and styling out of the timed loop.
  settle(scheduler);
  for (auto _ : state) {
    common::msgBox(env, "s", "info", "Title", "A message to the user", "", manager);
    // Lets the dialog be built and drawn before it is dismissed. The overlay keeps a closed
    // dialog's layer for the next one, so later iterations mostly measure reuse of that layer.
    settle(scheduler);
    manager.dismissAll();
    settle(scheduler);
  }
}
BENCHMARK(BM_OverlayDialogOpenClose)->Unit(benchmark::kMicrosecond);

void BM_BareQDialogShowClose(benchmark::State& state) {
  // In the same themed window, as the app's windows are.
  QWidget window;
  window.resize(kWidth, kHeight);
  common::views::apply_theme(window, common::MyTheme::lightTheme());
  window.show();
  QApplication::processEvents();
  for (auto _ : state) {
    // A new dialog each time, with nothing kept between iterations. The labels and buttons start
    // without a parent and become the dialog's children through its layout, so they are deleted
    // with it.
    auto* dialog = new QDialog(&window);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("Title")));
    layout->addWidget(new QLabel(QStringLiteral("A message to the user")));
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(new QPushButton(QStringLiteral("Cancel")));
    buttons->addWidget(new QPushButton(QStringLiteral("OK")));
    layout->addLayout(buttons);
    dialog->show();
    QApplication::processEvents();
    dialog->close();
    // close() only hides a dialog without WA_DeleteOnClose, so it is deleted separately, and the
    // call below makes that cost part of this iteration.
    dialog->deleteLater();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}
BENCHMARK(BM_BareQDialogShowClose)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen when QApplication is constructed, so this has to come first.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The measures are looked up by the registered function names, so a rename has to be made here
  // too. With 300 µs for the bare dialog, the goal allows the overlay 600 µs.
  reporter.add_ratio("dialog open+close through the overlay manager / bare QDialog show+close",
                     Measure::time("BM_OverlayDialogOpenClose"), Measure::time("BM_BareQDialogShowClose"),
                     Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
