// The port forwards: the running set made to match the configuration, the TCP forward's accept loop, and the
// serving of one forwarded connection with its progress line for the product's virtual destination.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "socks5_gateway_state.hpp"
#include "tarnwick/global_ctx/protected_port.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace socks5 = gateway::socks5;
using namespace socks5_detail;
using VoidResult = velmora::Result<void, common::Error>;

namespace socks5_detail {

ForwardRun::~ForwardRun() {
  tasks.cancel_all();
  if (protected_port != 0) global_ctx::release_protected_port(protected_port);
}

std::string_view forward_failure_phase(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"stack_not_ready", "stack_not_ready"},
      {"target_route_missing", "target_route_missing"},
      {"target_direct_missing", "target_direct_missing"},
      {"Velmora virtual direct path not ready", "route_wait_timeout"},
      {"Velmora virtual direct path changed", "route_changed"},
      {"connect to remote timeout", "destination_timeout"},
      {"Velmora virtual destination connect timeout", "destination_timeout"},
  };
  for (const auto& [fragment, phase] : kRules) {
    if (text.find(fragment) != std::string_view::npos) return phase;
  }
  return "destination_error";
}

std::string forward_progress_line(std::string_view phase, std::chrono::milliseconds elapsed) {
  const auto ms = std::clamp<std::int64_t>(elapsed.count(), 0, 20000);
  return "VL_FORWARD_V1 phase=" + std::string(phase) + " elapsed_ms=" + std::to_string(ms) + "\n";
}

}  // namespace socks5_detail

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One write, so that lines of concurrent connections never mix; a failure (no reader) changes nothing.
void write_progress_line(const std::string& line) {
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

asio::awaitable<void> serve_forwarded(StatePtr state, tcp::socket client, velmora::net::SocketAddr destination,
                                      std::shared_ptr<gateway::StackNet> stack) {
  auto& clock = state->ctx->clock();
  const auto start = clock.now();
  const bool progress = std::getenv("VELMORA_PARENT_PID") != nullptr && destination.is_v4() &&
                        destination.ip.v4() == velmora::net::Ipv4Addr{{10, 253, 27, 1}};
  boost::system::error_code ignored;
  const auto client_address = socket_addr_of(client.remote_endpoint(ignored));
  auto connecting = connect_destination(state, destination, client_address, std::move(stack),
                                        ConnectPurpose::PortForward, &client);
  auto connected = co_await std::move(connecting);
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start); };
  if (!connected) {
    const std::string debug = connected.error().debug();
    if (progress) write_progress_line(forward_progress_line(forward_failure_phase(debug), elapsed()));
    VELMORA_LOG_ERROR(kTarget, "port forward: failed to connect to destination: {}", debug);
    co_return;
  }
  if (progress) write_progress_line(forward_progress_line("connected", elapsed()));
  socks5::DestinationPtr far = std::move(connected).value();
  auto relaying = socks5::relay_both_ways(client, *far);
  const socks5::RelayCounts counts = co_await std::move(relaying);
  if (counts.error) {
    VELMORA_LOG_ERROR(kTarget, "port forward connection error: {}", *counts.error);
  } else {
    VELMORA_LOG_INFO(kTarget, "port forward connection finished: client->server: {} bytes, server->client: {} bytes",
                     counts.client_to_destination, counts.destination_to_client);
  }
}

asio::awaitable<void> tcp_forward_accept_loop(StatePtr state,
                                              tcp::acceptor acceptor, config::PortForwardConfig forward) {
  auto& s = *state;
  velmora::async::ReapedTaskSet served(s.executor);
  for (;;) {
    auto accepting = acceptor.async_accept(kTuple);
    auto [error, client] = co_await std::move(accepting);
    if (error == asio::error::operation_aborted) {
      VELMORA_LOG_INFO(kTarget, "port forward for {} cancelled", velmora::net::to_string(forward.bind_addr));
      co_return;
    }
    if (error) {
      VELMORA_LOG_ERROR(kTarget, "port forward accept error = {}", error.message());
      auto pause = s.ctx->clock().sleep_for(std::chrono::milliseconds(50));
      co_await std::move(pause);
      continue;
    }
    if (served.size() >= s.settings.max_forward_connections) {
      VELMORA_LOG_WARN(kTarget, "port forward {}: connection closed, {} run already",
                       velmora::net::to_string(forward.bind_addr), s.settings.max_forward_connections);
      continue;
    }
    VELMORA_LOG_INFO(kTarget, "port forward: accept new connection from {} to {}",
                     velmora::net::to_string(forward.bind_addr), velmora::net::to_string(forward.dst_addr));
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    served.spawn(serve_forwarded(state, std::move(client), forward.dst_addr, s.current_stack()),
                 "tcp port forward");
  }
}

}  // namespace

namespace socks5_detail {

VoidResult start_tcp_forward(const StatePtr& state, const config::PortForwardConfig& forward) {
  auto& s = *state;
  tcp::acceptor acceptor(s.executor);
  const auto endpoint = endpoint_of(forward.bind_addr);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(1024, error);
  if (error) {
    return velmora::err(common::Error::from_text("bind port forward listener " +
                                                 velmora::net::to_string(forward.bind_addr) + " failed: " +
                                                 error.message()));
  }
  auto run = std::make_shared<ForwardRun>(s.executor);
  // Peers must not reach a forward through the TCP proxy: it would carry them on to its destination.
  run->protected_port = socket_addr_of(acceptor.local_endpoint(error)).port;
  global_ctx::register_protected_port(run->protected_port);
  run->tasks.spawn(tcp_forward_accept_loop(state, std::move(acceptor), forward), "tcp port forward");
  std::lock_guard lock(s.forwards_mutex);
  s.forwards.emplace_back(forward, std::move(run));
  return {};
}

}  // namespace socks5_detail

asio_void Socks5GatewayComponent::reload_port_forwards(std::vector<config::PortForwardConfig> forwards) {
  auto& s = *state_;
  // Forwards left out of the list stop (their listeners close and their connections are aborted).
  std::vector<std::shared_ptr<ForwardRun>> stopped;
  {
    std::lock_guard lock(s.forwards_mutex);
    auto kept = std::stable_partition(s.forwards.begin(), s.forwards.end(), [&](const auto& running) {
      return std::find(forwards.begin(), forwards.end(), running.first) != forwards.end();
    });
    for (auto it = kept; it != s.forwards.end(); ++it) stopped.push_back(std::move(it->second));
    s.forwards.erase(kept, s.forwards.end());
  }
  stopped.clear();
  VoidResult outcome;
  for (const auto& forward : forwards) {
    bool running = false;
    {
      std::lock_guard lock(s.forwards_mutex);
      running = std::any_of(s.forwards.begin(), s.forwards.end(), [&](const auto& r) { return r.first == forward; });
    }
    if (running) continue;
    const std::string proto = velmora::ascii_lower(forward.proto);
    if (proto == "tcp") {
      outcome = start_tcp_forward(state_, forward);
    } else if (proto == "udp") {
      outcome = start_udp_forward(state_, forward);
    } else {
      outcome = velmora::err(
          common::Error::from_text("unsupported protocol: " + forward.proto + ", only support udp / tcp"));
    }
    if (!outcome) break;
    ::common::PortForwardConfigPb event;
    *event.mutable_bind_addr() = proto::socket_addr_message(forward.bind_addr);
    *event.mutable_dst_addr() = proto::socket_addr_message(forward.dst_addr);
    event.set_socket_type(proto == "udp" ? ::common::SocketType::UDP : ::common::SocketType::TCP);
    s.ctx->issue_event(global_ctx::event::PortForwardAdded{std::move(event)});
  }
  // The network task may sleep for want of demand: a first forward needs the stack now.
  s.net_update.notify_one();
  co_return outcome;
}

}  // namespace tarnwick::instance
