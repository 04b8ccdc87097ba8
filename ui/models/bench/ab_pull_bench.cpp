// The pull of a 2,500-peer address book (25 pages of peers and the tags: 26 requests) from the Python account
// server, on the UI's own road and through the core, against Debian's curl making the same 26 requests with the
// same headers in one run of its own (one process, its connections reused), measured in the same run.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/http/client.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/models/ab/ab.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;

// This has to stay a multiple of 100: curl_pull gets its page count from kPeers / 100, so 2500
// gives 25 pages, while 2550 would still give 25 and leave the last 50 peers unasked for.
constexpr int kPeers = 2500;
constexpr const char* kToken = "bench-token";
constexpr const char* kGuid = "bench-book";

// Being noreturn, it lets callers use a result right after the failed check, with no else branch.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "ab_pull_bench: %s\n", why.c_str());
  std::exit(1);
}

// Drives a coroutine to its end from plain code by turning the Qt event loop on the calling
// thread, so the application object has to exist first. The result is moved out of the task.
template <class T>
T wait(runtime::Task<T> task) {
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  // The timeout is itself an event, so it wakes the sleeping loop below; without it a task that
  // never ends would leave this thread asleep for good. The timer is a local and stops when wait
  // returns.
  QObject::connect(&limit, &QTimer::timeout, [] { give_up("a step did not end within 120 s"); });
  limit.start(120'000);
  // Sleeps until an event comes, as the window's loop does (the overload with a time limit returns at once when
  // nothing is pending, which spun this thread against the server and Qt's network thread).
  while (!task.is_ready()) loop.processEvents(QEventLoop::WaitForMoreEvents);
  // A void task has no result to move, so for it the return is compiled out.
  if constexpr (!std::is_void_v<T>) return std::move(task.result());
}

// Nothing the book asks of its model matters for a pull.
class NoModel final : public models::AbHost {
 public:
  int64_t maxPeerOneAb() const override { return 0; }
  std::string currentBookName() const override { return {}; }
  void saveCache() override {}
  void refreshTab() override {}
  std::vector<common::rvks::Peer> groupPeers() const override { return {}; }
  bool isLogin() const override { return true; }
  runtime::Task<void> expireLogin() override { co_return; }
  std::vector<std::string> currentSelectedTags() const override { return {}; }
  void setCurrentSelectedTags(std::vector<std::string>) override {}
};

// The fixture all three benchmarks share. The constructor starts the server, loads the book into
// it and points the core at it; after that pull and curl_pull only read, so each measured run
// meets the same state.
struct Bench {
  Bench() : window(scheduler) {
    const std::string script = ACCOUNT_SERVER_SCRIPT;
    // The last argument names the file through which the server reports its port; the loop below
    // takes the file's appearance as the sign that the server is up.
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, (dir.path() / "port").string()});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir.path() / "port")) {
      if (std::chrono::steady_clock::now() > until) give_up("the Python account server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int port = 0;
    std::ifstream(dir.path() / "port") >> port;
    base = "http://127.0.0.1:" + std::to_string(port);
    json peers = json::array();
    for (int i = 0; i < kPeers; ++i) {
      // Ids run from 100000000 to 100002499, so no two peers share one and the count checked in
      // pull is a count of distinct peers.
      peers.push_back({{"id", std::to_string(100000000 + i)}, {"hash", "h"}, {"username", "user"},
                       {"hostname", "host-" + std::to_string(i)}, {"platform", "Linux"}, {"alias", ""},
                       {"tags", json::array({"work", "home"})}});
    }
    json tags = json::array({{{"name", "work"}, {"color", 4278190335}}, {{"name", "home"}, {"color", 4294901760}}});
    // The token and GUID stored here are the ones the book and curl send later. The doubled braces
    // matter: a list of pairs that start with a string becomes a JSON object, while a single pair
    // in one set of braces would become a two-element array.
    control("/_test/state", {{"tokens", {{kToken, "ada"}}}, {"personal_guid", kGuid},
                             {"books", {{kGuid, {{"peers", peers}, {"tags", tags}}}}}});

    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    // pull gives the book neither address nor token, just the core these are set on, so both must
    // be in place before the first pull. Each is awaited in turn.
    if (!wait(impl->mainSetOption("api-server", base))) give_up("cannot set the api server");
    if (!wait(impl->mainSetLocalOption("access_token", kToken))) give_up("cannot set the token");
    core_road = std::make_unique<utils::CoreHttpClient>(scheduler, *impl, requests);
    ui_road = std::make_unique<utils::QtHttpClient>(scheduler);
  }

  // Runs outside the measured loops and blocks until the server has answered, so the book is in
  // place before the constructor goes on.
  void control(const std::string& path, const json& body) {
    velmora::http::Request request;
    request.url = base + path;
    request.method = "POST";
    request.body = body.dump();
    request.proxy = velmora::http::Proxy{};
    if (!velmora::http::perform(request)) give_up("the account server's control failed");
  }

  // One whole pull of the book on the given road.
  void pull(bool through_core) {
    // The callback picks the road for the service: false for the UI's, true for the core's. It is
    // a coroutine reading its capture through the closure, so http has to outlive the pull; wait
    // returns only once the pull has ended.
    utils::HttpService http(*core_road, *ui_road, [through_core]() -> runtime::Task<bool> { co_return through_core; });
    models::AccountEnv env;
    env.scheduler = &scheduler;
    env.core = impl.get();
    env.http = &http;
    // A new book for each pull starts without peers, so the size check below proves that this
    // pull, and not an earlier one, read all 2,500.
    models::Ab book(env, host, models::AbProfile{kGuid, "My address book", "ada", std::nullopt, 1}, true);
    if (!wait(book.pullAbImpl(true)) || book.peers.get().size() != kPeers) give_up("the pull did not read the book");
  }

  // The same 26 requests by curl, in one process.
  void curl_pull() {
    // With -f an HTTP error status gives a non-zero exit code, so a refused request cannot pass
    // for a fast one. -X POST without data sends no length of its own, hence the explicit
    // Content-Length: 0.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-f", "-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken,
                                  "-H", "Content-Type: application/json", "-H", "Content-Length: 0"};
    // Pages count from 1, so the loop asks for 1 to 25; the tags after it make the 26th request.
    for (int page = 1; page <= kPeers / 100; ++page) {
      argv.push_back(base + "/api/ab/peers?current=" + std::to_string(page) + "&pageSize=100&ab=" + kGuid);
    }
    argv.push_back(base + "/api/ab/tags/" + kGuid);
    const auto done = velmora::testing::run_process(argv);
    // The size floor catches replies that succeed but carry little: 100,000 bytes over 2,500 peers
    // is 40 bytes a peer.
    if (done.exit_code != 0 || done.out.size() < 100000) give_up("curl failed: " + done.err);
  }

  // Members are built in this order and destroyed in reverse. The server needs the directory for
  // its port file, the window needs the scheduler, and the core road needs impl and requests, so
  // each stands after what it uses.
  velmora::testing::TempDir dir{"velmora-ab-bench"};
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
  std::string base;
  runtime::QtScheduler scheduler;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  utils::CoreHttpRequests requests;
  std::unique_ptr<utils::CoreHttpClient> core_road;
  std::unique_ptr<utils::QtHttpClient> ui_road;
  NoModel host;
};

}  // namespace

int main(int argc, char** argv) {
  // The core is loaded before Bench is built, because Bench's constructor creates its ParlaneImpl
  // at once; the application object comes before Bench too, since wait turns its event loop.
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QCoreApplication app(argc, argv);
  Bench bench;
  // Five repetitions of three iterations make 15 whole pulls. Real time is used because much of
  // the work happens in the server's process, which this thread's processor time would not show.
  benchmark::RegisterBenchmark("BM_AbPullUiRoad", [&](benchmark::State& state) {
    for (auto _ : state) bench.pull(false);
  })->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("BM_AbPullCoreRoad", [&](benchmark::State& state) {
    for (auto _ : state) bench.pull(true);
  })->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("BM_CurlSameRequests", [&](benchmark::State& state) {
    for (auto _ : state) bench.curl_pull();
  })->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(3)->UseRealTime();
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The names must match the registered ones. If curl took 40 ms, the UI road could take up to 60
  // ms and the core road, under its goal of 3.0, up to 120 ms.
  reporter.add_ratio("address-book pull, UI road / curl", Measure::time("BM_AbPullUiRoad"),
                     Measure::time("BM_CurlSameRequests"), Goal::at_most(1.5));
  reporter.add_ratio("address-book pull, core road / curl", Measure::time("BM_AbPullCoreRoad"),
                     Measure::time("BM_CurlSameRequests"), Goal::at_most(3.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
