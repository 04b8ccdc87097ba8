// 2,000 chat messages received one by one into the connection manager's chat side page (the chat model stores each,
// the page adds its row), against the same texts added one by one to a plain QListWidget, in the same run and in
// alternating order: the ratio of the two times (median and range over the runs).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/pages/server_page.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

// Times a burst of 2,000 messages on two paths and reports how many times slower the chat page is
// than a bare list. main builds one message vector and one ChatPath, and the benchmark lambda
// calls ChatPath::run and plain_list in each iteration. The seconds they return collect in vectors
// owned by main, which the lambda and the closing callback share by reference. Both paths start
// their clock only after the widget is shown and pending events are handled, and stop it after one
// more pass of the event loop.
constexpr int kMessages = 2000;
constexpr int32_t kClient = 7;

// Takes its argument by value, so sorting leaves the caller's run order alone. With seven values
// it returns index 3, the true middle; an even count gives the upper of the two middle values. An
// empty series, as when a filter leaves the benchmark out, gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (int i = 0; i < kMessages; ++i) out.push_back("message " + std::to_string(i) + ": 你好, are you still there?");
  return out;
}

struct ChatPath {
  runtime::QtScheduler scheduler;
  common::BackNavigation back;
  common::DialogEnvironment env;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  // Built from the five members above it, so they have to stay declared before it.
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kConnectionManager, {}, {}};

  double run(const std::vector<std::string>& messages) {
    // A new model and page for each run keep rows from piling up, which the exact row count below
    // relies on.
    models::ChatModel chat(context, {});
    chat.changeCurrentId(kClient);
    // One moment for every message: one day, so one separator row above them.
    chat.wallClockMs = [] { return int64_t{1798700000000}; };
    desktop::pages::CmCardDeps deps;
    deps.chat = &chat;
    desktop::pages::CmChatPage page(deps);
    page.resize(400, 490);
    page.show();
    QApplication::processEvents();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& text : messages) chat.receive(kClient, text);
    // Layout and paint events posted by the appends are handled here, still inside the timed span.
    QApplication::processEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 2,000 messages and one day separator make 2,001 rows; any other count ends the process, so
    // no time is reported for a page that dropped messages.
    if (page.list()->count() != kMessages + 1) {
      std::fprintf(stderr, "chat_append_bench: the page shows %d messages\n", page.list()->count());
      std::exit(1);
    }
    return seconds;
  }
};

double plain_list(const std::vector<std::string>& messages) {
  QListWidget list;
  list.setWordWrap(true);
  list.resize(400, 420);
  list.show();
  QApplication::processEvents();
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : messages) {
    // Passing the list as parent appends the item and gives the list ownership of it.
    auto* item = new QListWidgetItem(QString::fromStdString(text), &list);
    item->setTextAlignment(Qt::AlignLeft);
  }
  list.scrollToBottom();
  QApplication::processEvents();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::vector<std::string> messages = texts();
  ChatPath path;
  std::vector<double> ours, reference, ratios;
  benchmark::RegisterBenchmark("BM_ChatSidePage2000_vs_PlainListWidget", [&](benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
      // Run 0 times the page first, run 1 the list first, and so on: of seven runs, four start
      // with the page.
      const bool referenceFirst = n++ % 2 == 1;
      double plain = referenceFirst ? plain_list(messages) : 0;
      const double page = path.run(messages);
      if (!referenceFirst) plain = plain_list(messages);
      ours.push_back(page);
      reference.push_back(plain);
      ratios.push_back(page / plain);
    }
    state.counters["page_ms"] = median(ours) * 1e3;
    state.counters["list_ms"] = median(reference) * 1e3;
  })->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("2,000 chat messages: side page / plain QListWidget, time (median of 7)", Measure::figure("page"),
                     Measure::figure("list"), Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("page", median(ours));
    r.set_figure("list", median(reference));
    // min_element and max_element return the end iterator for an empty vector, which must not be
    // dereferenced.
    if (!ratios.empty()) {
      std::printf("chat append ratios per run: min %.2f median %.2f max %.2f\n",
                  *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::max_element(ratios.begin(), ratios.end()));
    }
  });
}
