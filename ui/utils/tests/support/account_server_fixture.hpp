#pragma once
// A window bound to the stand-in core, with the account server of tests/oracles/account_server.py (Debian's
// python3, http.server) on a loopback port the kernel chose, started and stopped by pid, and the window's HTTP
// service on both roads. Tasks are driven in real time (the server is a real process): the window's manual clock
// moves with the wall clock, so the 100 ms polls and the 30 s bound mean what they say.

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "velmora/http/client.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/utils/http/http_service.hpp"

namespace velmora::ui::utils::testing {

// The one QCoreApplication of a test process (the UI's own road needs Qt's event loop).
inline QCoreApplication& qt_core_app() {
  static int argc = 1;
  static char name[] = "account-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                               : new QCoreApplication(argc, argv);
  return *app;
}

class AccountServerFixture : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    qt_core_app();
    CoreFixture::SetUp();
    if (HasFatalFailure()) return;
    port_file = (dir.path() / "port").string();
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(), ACCOUNT_SERVER_SCRIPT, port_file}, std::map<std::string, std::string>{},
        "/dev/null", (dir.path() / "server.err").string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(port_file) && server->running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    int port = 0;
    ASSERT_TRUE(in >> port) << "the Python account server did not start (see " << (dir.path() / "server.err") << ")";
    base = "http://127.0.0.1:" + std::to_string(port);
    auto set = impl->mainSetOption("api-server", base);
    ASSERT_TRUE(await(set));
    core_road = std::make_unique<CoreHttpClient>(scheduler, *impl, requests, [this](const std::string& line) {
      log_lines.push_back(line);
    });
    ui_road = std::make_unique<QtHttpClient>(scheduler);
    http = std::make_unique<HttpService>(*core_road, *ui_road, core_road_choice(*impl));
  }

  void TearDown() override {
    http.reset();
    if (server) server->stop();
    CoreFixture::TearDown();
  }

  // The road of the next requests: through the core (the option unset) or the UI's own ("N", no proxy).
  void use_core_road(bool on) {
    auto set = impl->mainSetLocalOption("enable-ui-http-on-core", on ? "" : "N");
    ASSERT_TRUE(await(set));
  }

  // Runs the window's loop, Qt's loop and the core's posts, the manual clock following the wall clock, until the
  // task is done; false after `limit`.
  template <class T>
  bool drive(runtime::Task<T>& task, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (!task.is_ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      backdoor->parlane_test_flush(5000);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      scheduler.run_pending();
      const auto now = std::chrono::steady_clock::now();
      scheduler.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      last = now;
      if (!task.is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  template <class T>
  T run(runtime::Task<T> task) {
    EXPECT_TRUE(drive(task)) << "the task did not end";
    if constexpr (!std::is_void_v<T>) return std::move(task.result());
  }

  // The server's test controls, over libcurl (blocking, from the test's thread).
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) {
    velmora::http::Request request;
    request.url = base + path;
    request.method = body.is_null() ? "GET" : "POST";
    if (!body.is_null()) request.body = body.dump();
    request.proxy = velmora::http::Proxy{};
    request.timeout = std::chrono::seconds(60);
    auto done = velmora::http::perform(request);
    EXPECT_TRUE(done) << path << ": " << (done ? "" : done.error().message);
    return done ? nlohmann::json::parse(done->body) : nlohmann::json();
  }
  void set_state(const nlohmann::json& state) { control("/_test/state", state); }
  void inject(const nlohmann::json& injection) { control("/_test/inject", injection); }
  nlohmann::json received() { return control("/_test/log"); }
  void clear_received() { control("/_test/log-clear"); }

  velmora::testing::TempDir dir;
  std::string port_file, base;
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
  CoreHttpRequests requests;
  std::vector<std::string> log_lines;
  std::unique_ptr<CoreHttpClient> core_road;
  std::unique_ptr<QtHttpClient> ui_road;
  std::unique_ptr<HttpService> http;
};

}  // namespace velmora::ui::utils::testing
