// A reload of the connection manager's list of 32 clients (the list's JSON decoded into records, the old tabs'
// cards removed and a card built for each client, standard and product look), against nlohmann parsing the same
// JSON and 32 bare QWidget pages with as many child widgets as the cards have, in the same run and in alternating
// order: the ratio of the two times (median and range over the runs).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QStackedWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/pages/server_page.hpp"
#include "velmora/ui/models/cm_client_actions.hpp"
#include "velmora/ui/models/server_model.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

// Measures how long a full client reload takes against a floor of JSON parsing and empty widgets,
// once for each card look. ReloadPath wires a server model to a page stack through tab hooks, so
// that reloadClients ends up removing and adding cards there. Reference does the bare equivalent
// on its own stack, with widget counts read from the cards that ReloadPath built. That fixes the
// order in main: each ReloadPath runs once before its Reference is made. measure then alternates
// the two and fills a Series, from which the final callback takes its medians.
constexpr int kClients = 32;
constexpr int kRuns = 7;

// Works on its own copy, so each series keeps its run order; an empty one gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Every kind of card: waiting requests, connected desktops with calls, file transfers, cameras, ended ones.
std::string clients_json() {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kClients; ++i) {
    // The remainder of i by 8 picks the kind: 1 is in a voice call, 2 has one incoming, 3 is a
    // file transfer, 5 a camera, 7 disconnected, while 0 and 4 are not yet authorized. With 32
    // clients each kind of remainder comes up four times, and the ids run from 100 to 131.
    list.push_back({{"id", 100 + i}, {"authorized", i % 4 != 0}, {"is_file_transfer", i % 8 == 3},
                    {"is_view_camera", i % 8 == 5}, {"is_terminal", false}, {"port_forward", ""},
                    {"name", "客户端 " + std::to_string(i)}, {"avatar", ""}, {"peer_id", std::to_string(500000 + i)},
                    {"keyboard", true}, {"clipboard", i % 2 == 0}, {"audio", true}, {"file", false}, {"restart", true},
                    {"recording", false}, {"block_input", false}, {"privacy_mode", false},
                    {"disconnected", i % 8 == 7}, {"from_switch", false}, {"in_voice_call", i % 8 == 1},
                    {"incoming_voice_call", i % 8 == 2}});
  }
  return list.dump();
}

// findChildren searches recursively, so nested widgets count too, but w itself does not.
int widgets_below(QWidget* w) { return static_cast<int>(w->findChildren<QWidget*>().size()); }

// As the window's tab view empties its page stack: each page taken out from the last one, then deleted. (Taking
// out the first one each time would show and lay out every next page on its way out.)
void clear_from_the_end(QStackedWidget& stack) {
  for (int i = stack.count() - 1; i >= 0; --i) {
    QWidget* page = stack.widget(i);
    // removeWidget only takes the page out of the layout; the stack is still its parent, so the
    // page has to be deleted explicitly.
    stack.removeWidget(page);
    delete page;
  }
}

struct ReloadPath {
  // The body runs after every member is constructed, so the addresses stored in deps are valid
  // although the members are declared further down. The hooks capture this, so an instance must
  // stay where it was built.
  explicit ReloadPath(bool product) {
    deps.scheduler = &scheduler;
    deps.server = &server;
    deps.actions = &actions;
    deps.tasks = &tasks;
    deps.product = product;
    models::CmTabHooks hooks;
    hooks.add = [this](const models::Client& client) {
      // addWidget makes the stack the card's owner; the clear hook and the destructor delete it
      // from there.
      stack.addWidget(new desktop::pages::CmConnectionCard(deps, client.id));
    };
    hooks.clear = [this] { clear_from_the_end(stack); };
    hooks.selected = [] { return 0; };
    server.setTabHooks(std::move(hooks));
    stack.resize(300, 490);
    stack.show();
  }
  ~ReloadPath() {
    // The hooks point into this object, and stack, declared last, is destroyed before server.
    // Emptying them first keeps the model from calling into a stack that is being taken down.
    server.setTabHooks({});
    while (stack.count() > 0) delete stack.widget(0);
  }
  double run(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    server.reloadClients(text);
    QApplication::processEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Also shows that the clear hook ran: if the old cards had stayed, a second reload would leave
    // 64.
    if (stack.count() != kClients) {
      std::fprintf(stderr, "cm_reload_bench: %d cards for %d clients\n", stack.count(), kClients);
      std::exit(1);
    }
    return seconds;
  }
  // The child widgets of every card, for the reference.
  std::vector<int> children() {
    // The position in this vector is the page's index in the stack, which Reference uses to look
    // the count up again.
    std::vector<int> out;
    for (int i = 0; i < stack.count(); ++i) out.push_back(widgets_below(stack.widget(i)));
    return out;
  }

  runtime::QtScheduler scheduler;
  common::BackNavigation back;
  common::DialogEnvironment env;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kConnectionManager, {}, {}};
  // server needs context, and actions needs both, so these declarations must keep their order.
  models::ServerModel server{context, {}};
  models::CmClientActions actions{context, server};
  runtime::TaskSet tasks;
  desktop::pages::CmCardDeps deps;
  QStackedWidget stack;
};

// The floor for one look of the cards: the same text parsed, the old pages removed by the same
// helper, and new pages filled with plain widgets. Its stack has the same size as the one in
// ReloadPath.
struct Reference {
  explicit Reference(std::vector<int> children) : children_(std::move(children)) {
    stack.resize(300, 490);
    stack.show();
  }
  ~Reference() { clear(); }
  void clear() { clear_from_the_end(stack); }
  double run(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::json list = nlohmann::json::parse(text);
    clear();
    for (const nlohmann::json& element : list) {
      auto* page = new QWidget();
      // As many widgets as the client's card has, in a flat row.
      const int count = children_[static_cast<std::size_t>(stack.count())];
      // Each widget is owned by its page and goes when the page is deleted.
      for (int i = 0; i < count; ++i) new QWidget(page);
      // Reading the name makes the reference use the parsed data as well; at() throws if the key
      // is missing.
      page->setObjectName(QString::fromStdString(element.at("name").get<std::string>()));
      stack.addWidget(page);
    }
    QApplication::processEvents();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::vector<int> children_;
  QStackedWidget stack;
};

// Entries at the same index belong to the same run, in seconds for the first two vectors.
struct Series {
  std::vector<double> ours, reference, ratios;
};

// Even runs time the cards first and odd runs the reference, so neither side always gains from
// going second. Results are appended to out, so calling it again with the same Series gives
// medians over all runs so far.
void measure(benchmark::State& state, ReloadPath& path, Reference& reference, const std::string& text, Series& out) {
  int n = 0;
  for (auto _ : state) {
    const bool referenceFirst = n++ % 2 == 1;
    double plain = referenceFirst ? reference.run(text) : 0;
    const double ours = path.run(text);
    if (!referenceFirst) plain = reference.run(text);
    out.ours.push_back(ours);
    out.reference.push_back(plain);
    out.ratios.push_back(ours / plain);
  }
  state.counters["reload_ms"] = median(out.ours) * 1e3;
  state.counters["reference_ms"] = median(out.reference) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string text = clients_json();
  ReloadPath standard(false);
  ReloadPath product(true);
  // Fills the stacks before anything is measured. children() would otherwise return an empty
  // vector, and the first timed reload would have no old cards to remove.
  standard.run(text);
  product.run(text);
  Reference standardReference(standard.children());
  Reference productReference(product.children());
  Series standardSeries, productSeries;
  benchmark::RegisterBenchmark("BM_CmReload32_Standard_vs_ParseAndBarePages", [&](benchmark::State& state) {
    measure(state, standard, standardReference, text, standardSeries);
  })->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_CmReload32_Product_vs_ParseAndBarePages", [&](benchmark::State& state) {
    measure(state, product, productReference, text, productSeries);
  })->Iterations(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("reload of 32 clients, standard cards / parse and bare pages, time (median of 7)",
                     Measure::figure("standard"), Measure::figure("standard_reference"), Goal::at_most(2.0));
  reporter.add_ratio("reload of 32 clients, product cards / parse and bare pages, time (median of 7)",
                     Measure::figure("product"), Measure::figure("product_reference"), Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("standard", median(standardSeries.ours));
    r.set_figure("standard_reference", median(standardSeries.reference));
    r.set_figure("product", median(productSeries.ours));
    r.set_figure("product_reference", median(productSeries.reference));
    for (const auto& [name, series] : {std::pair<const char*, Series*>{"standard", &standardSeries},
                                       std::pair<const char*, Series*>{"product", &productSeries}}) {
      // A series stays empty when its benchmark was filtered out, and the minimum and maximum need
      // at least one element.
      if (series->ratios.empty()) continue;
      std::printf("cm reload %s ratios per run: min %.2f median %.2f max %.2f\n", name,
                  *std::min_element(series->ratios.begin(), series->ratios.end()), median(series->ratios),
                  *std::max_element(series->ratios.begin(), series->ratios.end()));
    }
  });
}
