// The process the shutdown test starts: a window bound to the stand-in core leaves the core busy on every kind of
// thread it has (a request to a server that never answers, an open terminal, a closed one whose shell ignores its
// hang-up, saves queued on the lane, the push to the service), then returns from main. What is left of the process
// once exit() has run everything, static objects included, is reported by a handler registered before the core was
// loaded, which therefore runs last: the threads the process has beyond those it had before the core came, its
// children, and how long the end took.
//
// Reads HOME, VELMORA_PLATFORM_ROOT and SHELL as the test sets them, and VELMORA_BIN_DIR for the core. Prints its
// findings on standard output; exits 0 when the core did all it was asked, 1 when a step failed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

namespace bridge = velmora::ui::bridge;
namespace parlane = velmora::platform::parlane;
using Clock = std::chrono::steady_clock;

// Set by main as it returns; read by the handler that runs after everything else at exit.
std::atomic<int64_t> returned_at_ns{0};
std::atomic<int> main_status{1};
// The process's threads before the core was loaded, by thread id.
std::set<std::string> threads_before;

// The process's threads: id and name.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[task.path().filename().string()] = name;
  }
  return threads;
}

void report_after_exit() {
  std::size_t left = 0;
  for (const auto& [id, name] : threads_now()) {
    if (threads_before.count(id) != 0) continue;
    ++left;
    std::printf("thread: %s %s\n", id.c_str(), name.c_str());
  }
  std::printf("threads left from the core: %zu\n", left);
  int status = 0;
  const pid_t child = ::waitpid(-1, &status, WNOHANG);
  if (child < 0 && errno == ECHILD) {
    std::printf("children left: none\n");
  } else {
    std::printf("children left: %d\n", static_cast<int>(child));
  }
  const int64_t now = Clock::now().time_since_epoch().count();
  std::printf("exit took ms: %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::duration(now - returned_at_ns.load()))
                                         .count()));
  std::fflush(stdout);
  ::_exit(main_status.load());
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "shutdown child: %s\n", why.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

struct Window {
  explicit Window(parlane::TestBackdoor found) : backdoor(std::move(found)) {}

  parlane::TestBackdoor backdoor;
  velmora::ui::runtime::ManualScheduler scheduler;
  std::unique_ptr<bridge::WindowBinding> binding;
  std::unique_ptr<bridge::ParlaneImpl> impl;

  // Lets the core post and the window run what came, until `done` (at most 20 s of real time: shells are real).
  void settle_until(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Clock::now() > deadline) fail("timed out waiting for " + what);
      (void)backdoor.parlane_test_flush(1000);
      if (scheduler.run_pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  template <class T>
  void expect_done(bridge::CoreFuture<T>& call, const std::string& what) {
    settle_until([&] { return call.is_ready(); }, what);
    if (!call.result()) fail(what + " failed: " + call.result().error().message);
  }
};

}  // namespace

int main() {
  // Before anything of the core exists, so that it runs after all of it is gone.
  std::atexit(report_after_exit);
  // A sanitizer's runtime starts a thread of its own with the first thread a program makes: made here, it is one
  // of the threads the process had before the core.
  std::thread([] {}).join();
  for (const auto& [id, name] : threads_now()) threads_before.insert(id);
  const char* bin_dir = std::getenv("VELMORA_BIN_DIR");
  if (bin_dir == nullptr) fail("VELMORA_BIN_DIR is not set");
  if (auto loaded = parlane::load_core_from(bin_dir); !loaded) fail(loaded.error());
  Window w(parlane::find_test_backdoor());
  if (!w.backdoor.missing.empty()) fail("the core lacks " + w.backdoor.missing.front());
  // The core is made here, on the main thread, as the app's first call makes it.
  w.backdoor.parlane_test_reset();
  w.binding = std::make_unique<bridge::WindowBinding>(w.scheduler);
  auto created = bridge::ParlaneImpl::create(*w.binding, std::make_shared<bridge::ProcessSymbols>());
  if (!created) fail(created.error().message);
  w.impl = std::move(created).value();
  bridge::ParlaneImpl& core = *w.impl;

  // Access from other networks switched on: its mesh node is one more child the end must leave behind none of.
  const std::string node_dir = nlohmann::json{{"remote_component", bin_dir}}.dump();
  if (!w.backdoor.parlane_test_product(node_dir.c_str())) fail("the core took no component folder");
  auto switched = core.mainSetCommon("velmora-remote-enable", "Y");
  w.expect_done(switched, "switching access from other networks on");
  if (core.mainGetCommonSync("velmora-setting-result").value_or("?") != "") fail("the mesh node did not start");

  // A server that takes the connection (the kernel does, in its backlog) and never answers: the request is in
  // flight until the core's stop gives it up; curl alone would wait 30 s.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(server, 4) != 0 || ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no listening socket");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never";
  auto request = core.mainHttpRequest(url, "get", std::nullopt, "{}");
  w.expect_done(request, "the request's start");
  pollfd connected{server, POLLIN, 0};
  if (::poll(&connected, 1, 20000) != 1) fail("the request never connected");

  // Two terminals: one stays open; the other is closed after its shell was told to ignore the hang-up, so that its
  // reader waits out the grace before the kill.
  const bridge::SessionId sid("0c2f6a3e-7d1b-4c55-9e0a-5b8d2f4a6c71");
  if (!core.sessionAddSync(sid, "123456789", false, false, false, false, true, "", false, "", false, {})) {
    fail("the session was not added");
  }
  auto stream = core.sessionStart(sid, "123456789");
  std::vector<nlohmann::json> responses;
  stream.listen([&](bridge::EventToUI item) {
    if (const auto* event = std::get_if<bridge::EventToUI::Event>(&item.item)) {
      auto parsed = nlohmann::json::parse(event->text, nullptr, false);
      if (parsed.is_object() && parsed.value("name", "") == "terminal_response") responses.push_back(parsed);
    }
  });
  auto has = [&](const std::string& type, int terminal) {
    for (const auto& r : responses) {
      if (r["type"] == type && r["terminal_id"] == terminal) return true;
    }
    return false;
  };
  auto output = [&](int terminal) {
    std::string text;
    for (const auto& r : responses) {
      if (r["type"] != "data" || r["terminal_id"] != terminal) continue;
      auto bytes = velmora::base64_decode(r["data"].get<std::string>());
      if (bytes) text.append(bytes->begin(), bytes->end());
    }
    return text;
  };
  for (int terminal : {1, 2}) {
    auto opened = core.sessionOpenTerminal(sid, terminal, 24, 80);
    w.expect_done(opened, "opening terminal " + std::to_string(terminal));
    w.settle_until([&] { return has("opened", terminal); }, "terminal " + std::to_string(terminal) + " to open");
  }
  auto typed = core.sessionSendTerminalInput(sid, 2, "trap '' HUP; echo ign''ored\n");
  w.expect_done(typed, "the input of terminal 2");
  w.settle_until([&] { return output(2).find("ignored") != std::string::npos; }, "the shell to ignore its hang-up");
  auto closing = core.sessionCloseTerminal(sid, 2);
  w.expect_done(closing, "closing terminal 2");

  // Saves queued on the lane, each of a large value so that the lane is still at them when main returns; the
  // main option's write also starts the push of the records to the service (none runs under the test's root).
  const std::string large(256 * 1024, 'v');
  std::vector<bridge::CoreFuture<void>> writes;
  for (int i = 0; i < 40; ++i) writes.push_back(core.mainSetPeerOption("queued-" + std::to_string(i), "large", large));
  writes.push_back(core.mainSetOption("whitelist", "10.0.0.7"));
  std::printf("lane or posts busy as main returns: %s\n", w.backdoor.parlane_test_flush(0) ? "no" : "yes");
  std::fflush(stdout);

  stream.close();
  main_status.store(0);
  returned_at_ns.store(Clock::now().time_since_epoch().count());
  return 0;
}
