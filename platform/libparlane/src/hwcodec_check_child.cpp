// `Velmora --check-hwcodec-config`: the child the agent starts to learn the machine's hardware codecs. This core
// knows no codec, so it sends its agent a configuration without codecs on the main channel and ends.
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "parlane_core/service_link.hpp"
#include "service/config/config.hpp"
#include "service/ipc/ipc_connection.hpp"

namespace velmora::platform::parlane {

namespace {

namespace asio = boost::asio;
namespace ipc = service::ipc;

constexpr std::uint64_t kConnectLimitMs = 1000;
constexpr const char* kNoCodecs = R"({"signature":0,"ram_encode":[],"ram_decode":[]})";

}  // namespace

void run_hwcodec_check_if_requested() {
  if (first_argument() != "--check-hwcodec-config") return;
  const std::string path = service::config::Config::ipc_path("").string();
  asio::io_context io(1);
  asio::co_spawn(
      io,
      [path]() -> asio::awaitable<void> {
        auto connection = co_await ipc::ipc_connect_endpoint_timeout(path, kConnectLimitMs);
        if (!connection) co_return;
        (void)co_await ipc::ipc_connection_send(*connection, ipc::Data(ipc::data::HwCodecConfig{std::string(kNoCodecs)}));
      },
      [](std::exception_ptr) {});
  io.run();
  std::exit(0);
}

}  // namespace velmora::platform::parlane
