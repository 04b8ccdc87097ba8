#pragma once
// A window bound to the stand-in core, with the account server of tests/oracles/account_server.py (Debian's
// python3, http.server) on a loopback port the kernel chose, started and stopped by pid, and the window's HTTP
// service on both roads. Tasks are driven in real time (the server is a real process): the window's manual clock
// moves with the wall clock, so the 100 ms polls and the 30 s bound mean what they say.

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <cstdlib>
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

// Runs a command of Debian's tools; false when it failed (its output is in `err`).
inline bool run_tool(const std::string& command, const std::filesystem::path& err) {
  return std::system((command + " >" + err.string() + " 2>&1").c_str()) == 0;
}

class AccountServerFixture : public bridge::testing::CoreFixture {
 protected:
  // Serve over TLS with a certificate of a test authority made by openssl for this test.
  virtual bool tls() const { return false; }

  // A test authority and a server certificate for 127.0.0.1 signed by it, both made by openssl.
  void make_authority() {
    const std::string d = dir.path().string();
    ca_file = d + "/ca.pem";
    cert_file = d + "/server.pem";
    key_file = d + "/server.key";
    const std::filesystem::path err = dir.path() / "openssl.err";
    ASSERT_TRUE(run_tool("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=velmora-test-ca -keyout " + d +
                             "/ca.key -out " + ca_file,
                         err))
        << "openssl could not make the authority (see " << err << ")";
    ASSERT_TRUE(run_tool("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + key_file + " -out " + d +
                             "/server.csr",
                         err))
        << "openssl could not make the request (see " << err << ")";
    {
      std::ofstream ext(d + "/server.ext");
      ext << "subjectAltName=IP:127.0.0.1\n";
    }
    ASSERT_TRUE(run_tool("openssl x509 -req -in " + d + "/server.csr -CA " + ca_file + " -CAkey " + d +
                             "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + cert_file,
                         err))
        << "openssl could not sign the certificate (see " << err << ")";
  }

  void SetUp() override {
    qt_core_app();
    if (tls()) {
      make_authority();
      if (HasFatalFailure()) return;
      // The stand-in core reads its extra authority per request; set before it runs any.
      if (core_trusts_authority()) ::setenv("PARLANE_ACCOUNT_CA_FILE", ca_file.c_str(), 1);
    }
    CoreFixture::SetUp();
    if (HasFatalFailure()) return;
    port_file = (dir.path() / "port").string();
    std::vector<std::string> command{velmora::testing::debian_python(), ACCOUNT_SERVER_SCRIPT, port_file};
    if (tls()) command.insert(command.end(), {"--tls", cert_file, key_file});
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        command, std::map<std::string, std::string>{}, "/dev/null", (dir.path() / "server.err").string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(port_file) && server->running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    int port = 0;
    ASSERT_TRUE(in >> port) << "the Python account server did not start (see " << (dir.path() / "server.err") << ")";
    base = std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    auto set = impl->mainSetOption("api-server", base);
    ASSERT_TRUE(await(set));
    core_road = std::make_unique<CoreHttpClient>(scheduler, *impl, requests, [this](const std::string& line) {
      log_lines.push_back(line);
    });
    ui_road = std::make_unique<QtHttpClient>(scheduler, ui_road_ca_file());
    http = std::make_unique<HttpService>(*core_road, *ui_road, core_road_choice(*impl));
  }

  // The extra authority each road trusts (TLS only).
  virtual std::string ui_road_ca_file() const { return ca_file; }
  virtual bool core_trusts_authority() const { return true; }

  void TearDown() override {
    http.reset();
    if (server) server->stop();
    CoreFixture::TearDown();
    if (tls()) ::unsetenv("PARLANE_ACCOUNT_CA_FILE");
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
    request.ca_file = ca_file;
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
  std::string ca_file, cert_file, key_file;  // TLS only
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
  CoreHttpRequests requests;
  std::vector<std::string> log_lines;
  std::unique_ptr<CoreHttpClient> core_road;
  std::unique_ptr<QtHttpClient> ui_road;
  std::unique_ptr<HttpService> http;
};

}  // namespace velmora::ui::utils::testing
