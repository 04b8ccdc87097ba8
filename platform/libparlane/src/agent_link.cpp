#include "velmora/platform/parlane/agent_link.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service/config/config.hpp"
#include "service/ipc/auth/peer_identity.hpp"
#include "service/ipc/ipc_connection.hpp"

namespace velmora::platform::parlane {

namespace {

namespace asio = boost::asio;
namespace ipc = service::ipc;

std::optional<std::string> exchange(const std::string& key, std::optional<std::string> value, std::uint64_t limit_ms) {
  asio::io_context io(1);
  std::optional<std::string> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connection =
            co_await ipc::ipc_connect_endpoint_timeout(service::config::Config::ipc_path("").string(), limit_ms);
        if (!connection) co_return;
        // Decisions and cancels go to this user's own agent only, never to whoever bound the socket.
        const auto server = ipc::peer_credentials(connection->socket().native_handle());
        if (!server.uid || *server.uid != static_cast<std::uint32_t>(::geteuid())) co_return;
        // Named, not a temporary of the co_await operand: g++ 12 destroys such a temporary twice.
        const ipc::Data request(ipc::data::Config{key, std::move(value)});
        if (!co_await ipc::ipc_connection_send(*connection, request)) co_return;
        auto next = co_await ipc::ipc_connection_next_timeout(*connection, limit_ms);
        if (!next || !next->has_value()) co_return;
        auto* config = std::get_if<ipc::data::Config>(&**next);
        if (config == nullptr || config->name != key) co_return;
        answer = config->value.value_or("");
      },
      [](std::exception_ptr) {});
  io.run();
  return answer;
}

}  // namespace

std::optional<std::string> ask_agent_read(const std::string& key, std::uint64_t limit_ms) {
  return exchange(key, std::nullopt, limit_ms);
}

std::optional<std::string> ask_agent_write(const std::string& key, const std::string& value, std::uint64_t limit_ms) {
  return exchange(key, value, limit_ms);
}

}  // namespace velmora::platform::parlane
