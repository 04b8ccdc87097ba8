// The two ends of the main channel for the rows' end-to-end test, as one program so that the client is "a child
// of the serving executable": `serve` fills the records as the core would and serves the rows on this user's main
// channel until it is ended; `send SOCKET KEY VALUE` writes one "Config" and prints the answer's value.
// The platform root and HOME come from the environment.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service/config/config.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/history/incoming_history.hpp"
#include "service/ipc/device_rows/device_rows.hpp"
#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/server.hpp"
#include "service/pairing/pairing_requests.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = service::ipc;

int serve() {
  using service::config::Config;
  Config::set_option("velmora-setup-complete", "Y");
  Config::set_option("velmora-allowed-accounts", R"(["nobody"])");
  const auto history = service::history::incoming_history_path("nobody");
  std::filesystem::create_directories(history.parent_path());
  std::ofstream(history) << "[[records]]\naddress = \"10.0.0.2\"\nname = \"m\"\nplatform = \"Mac\"\ntime = 1\n"
                            "controller_key = \"ck\"\n";
  if (!service::device_auth::save_controller_policy("nobody", {false, 0, {{"ck", {true, 0}}}})) return 2;
  const auto now = std::chrono::steady_clock::now();
  **service::pairing::controller_request_lock().lock() = service::pairing::ControllerRequest{
      "controller-1", "nobody", "ck", "10.0.0.2", now, 0, service::pairing::Decision::Awaiting};
  **service::pairing::pairing_lock().lock() = service::pairing::PairingRequest{
      "p-1", "10.0.0.9", "123456", now + std::chrono::minutes(10), service::pairing::Decision::Awaiting};

  ipc::DeviceAuthRows rows(static_cast<std::uint32_t>(::geteuid()));
  ipc::DispatcherOptions options;
  options.product = &rows;
  ipc::RequestDispatcher dispatcher(std::move(options));
  asio::io_context io(1);
  asio::co_spawn(io, ipc::ipc_server_run("", dispatcher), [](std::exception_ptr, auto) {});
  std::thread watcher([&] {
    const auto socket = Config::ipc_path("");
    while (!std::filesystem::exists(socket)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::cout << "READY" << std::endl;
  });
  // Served until the test ends the process.
  io.run();
  watcher.join();
  return 0;
}

int send(const std::string& socket, const std::string& key, const std::string& value) {
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connection =
            co_await ipc::ipc_connect_endpoint_timeout(socket, 30000);
        if (!connection) co_return;
        const ipc::Data request(ipc::data::Config{key, value});
        if (!co_await ipc::ipc_connection_send(*connection, request)) co_return;
        auto next = co_await ipc::ipc_connection_next_timeout(*connection, 30000);
        if (!next || !next->has_value()) co_return;
        if (auto* config = std::get_if<ipc::data::Config>(&**next)) {
          std::cout << config->value.value_or("") << std::flush;
          status = 0;
        }
      },
      [](std::exception_ptr) {});
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "send" && argc == 5) return send(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s serve | send SOCKET KEY VALUE\n", argv[0]);
  return 64;
}
