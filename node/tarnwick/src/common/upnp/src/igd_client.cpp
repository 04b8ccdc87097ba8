#include "tarnwick/upnp/igd_client.hpp"

#include <array>
#include <charconv>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "velmora/async/select.hpp"

namespace tarnwick::upnp {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::size_t kMaxReply = 256 * 1024;

IgdError transport(const boost::system::error_code& ec, std::string_view step) {
  return IgdError{IgdError::Kind::Transport, 0, fmt::format("{}: {}", step, ec.message())};
}

asio::awaitable<velmora::Result<HttpReply, IgdError>> exchange(HttpTarget target, std::string request) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(target.host, ec);
  if (ec) co_return velmora::err(transport(ec, "gateway address"));
  auto connecting = socket.async_connect(tcp::endpoint(address, target.port), asio::as_tuple(asio::use_awaitable));
  const auto [connect_ec] = co_await std::move(connecting);
  if (connect_ec) co_return velmora::err(transport(connect_ec, "connect"));
  auto writing = asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  const auto [write_ec, written] = co_await std::move(writing);
  (void)written;
  if (write_ec) co_return velmora::err(transport(write_ec, "send"));
  std::string bytes;
  std::array<char, 8192> buffer;
  HttpReply reply;
  for (;;) {
    auto reading = socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    const auto [read_ec, size] = co_await std::move(reading);
    const bool closed = read_ec == asio::error::eof || read_ec == asio::error::connection_reset;
    if (read_ec && !closed) co_return velmora::err(transport(read_ec, "receive"));
    bytes.append(buffer.data(), size);
    if (bytes.size() > kMaxReply) co_return velmora::err(IgdError{IgdError::Kind::BadAnswer, 0, "reply too long"});
    auto state = read_http_reply(bytes, closed, reply);
    if (!state) co_return velmora::err(state.error());
    if (*state == HttpReadState::Complete) co_return reply;
  }
}

asio::awaitable<velmora::Result<HttpReply, IgdError>> http_request(velmora::async::Clock& clock,
                                                                   const HttpTarget& target, std::string request) {
  const auto deadline = clock.now() + kIgdRequestLimit;
  auto exchanging = exchange(target, std::move(request));
  auto limited = velmora::async::timeout(clock, kIgdRequestLimit, std::move(exchanging));
  auto done = co_await std::move(limited);
  // An exchange cut short by the limit ends with its socket's operation_aborted as a value.
  if (!done || (!*done && clock.now() >= deadline)) {
    co_return velmora::err(IgdError{IgdError::Kind::Transport, 0,
                                    fmt::format("no complete reply within {}s", kIgdRequestLimit.count())});
  }
  co_return std::move(*done);
}

std::string host_header(const HttpTarget& target) { return fmt::format("{}:{}", target.host, target.port); }

asio::awaitable<velmora::Result<std::optional<std::string>, IgdError>> soap_call(velmora::async::Clock& clock,
                                                                                 const IgdGateway& gateway,
                                                                                 SoapAction action,
                                                                                 std::string_view out_argument) {
  const auto body = soap_body(gateway.service_type, action);
  auto request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      gateway.control.path, host_header(gateway.control), soap_action_header(gateway.service_type, action.name),
      body.size(), body);
  auto requesting = http_request(clock, gateway.control, std::move(request));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return velmora::err(reply.error());
  co_return read_soap_answer(reply->status, reply->body, out_argument);
}

std::vector<std::pair<std::string, std::string>> mapping_arguments(std::uint16_t external_port, udp::endpoint internal,
                                                                   std::uint32_t lease, std::string_view description) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", "UDP"},
          {"NewInternalPort", std::to_string(internal.port())},
          {"NewInternalClient", internal.address().to_string()},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", std::string(description)},
          {"NewLeaseDuration", std::to_string(lease)}};
}

// The gateway a description URL leads to, when its description names a WAN connection service.
asio::awaitable<std::optional<IgdGateway>> read_description(velmora::async::Clock& clock, const HttpTarget& location) {
  auto request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", location.path,
                             host_header(location));
  auto requesting = http_request(clock, location, std::move(request));
  auto reply = co_await std::move(requesting);
  if (!reply || reply->status != 200) co_return std::nullopt;
  const auto description = parse_device_description(reply->body);
  if (!description.service) co_return std::nullopt;
  std::optional<HttpTarget> base = location;
  if (description.url_base && !description.url_base->empty()) base = parse_http_target(*description.url_base);
  if (!base) co_return std::nullopt;
  auto control = resolve_http_reference(*base, description.service->control_url);
  if (!control) co_return std::nullopt;
  IgdGateway gateway;
  gateway.address = udp::endpoint(asio::ip::make_address_v4(location.host), location.port);
  gateway.control = std::move(*control);
  gateway.service_type = description.service->service_type;
  co_return gateway;
}

}  // namespace

std::string gateway_text(const IgdGateway& gateway) {
  return fmt::format("{}:{}", gateway.address.address().to_string(), gateway.address.port());
}

asio::awaitable<velmora::Result<IgdGateway, IgdError>> search_igd_gateway(velmora::async::Clock& clock,
                                                                          IgdSearchSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(2), ec);
  if (ec) co_return velmora::err(transport(ec, "open search socket"));
  const auto overall_end = clock.now() + settings.overall;
  std::set<std::string> tried;
  std::array<char, 2048> buffer;
  std::optional<IgdError> send_failure;
  while (clock.now() < overall_end) {
    for (const auto& target : ssdp_search_targets()) {
      const auto request = ssdp_search_request(target);
      socket.send_to(asio::buffer(request), settings.destination, 0, ec);
      if (ec) send_failure = transport(ec, "send search");
    }
    const auto round_end = std::min(clock.now() + settings.single, overall_end);
    for (;;) {
      const auto left = round_end - clock.now();
      if (left <= velmora::async::Duration::zero()) break;
      udp::endpoint sender;
      auto receiving = socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
      auto limited = velmora::async::timeout(clock, left, std::move(receiving));
      auto got = co_await std::move(limited);
      if (!got) break;
      const auto [receive_ec, size] = *got;
      if (receive_ec) continue;
      const auto answer = parse_ssdp_answer(std::string_view(buffer.data(), size));
      if (!answer || !tried.insert(answer->location).second) continue;
      const auto location = parse_http_target(answer->location);
      if (!location) continue;
      auto reading = read_description(clock, *location);
      auto gateway = co_await std::move(reading);
      if (gateway) co_return std::move(*gateway);
    }
  }
  if (send_failure && tried.empty()) co_return velmora::err(*send_failure);
  co_return velmora::err(IgdError{IgdError::Kind::NoGateway});
}

asio::awaitable<velmora::Result<std::uint16_t, IgdError>> add_any_port_mapping(velmora::async::Clock& clock,
                                                                               const IgdGateway& gateway,
                                                                               udp::endpoint internal,
                                                                               std::uint32_t lease_seconds,
                                                                               std::string_view description) {
  SoapAction action{"AddAnyPortMapping", mapping_arguments(internal.port(), internal, lease_seconds, description)};
  auto calling = soap_call(clock, gateway, std::move(action), "NewReservedPort");
  auto answer = co_await std::move(calling);
  if (!answer) co_return velmora::err(answer.error());
  std::uint32_t port = 0;
  const auto& text = answer->value();
  const auto [end, parse_ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (parse_ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
    co_return velmora::err(IgdError{IgdError::Kind::BadAnswer, 200, "NewReservedPort is no port"});
  }
  co_return static_cast<std::uint16_t>(port);
}

asio::awaitable<velmora::Result<void, IgdError>> add_port_mapping(velmora::async::Clock& clock,
                                                                  const IgdGateway& gateway,
                                                                  std::uint16_t external_port, udp::endpoint internal,
                                                                  std::uint32_t lease_seconds,
                                                                  std::string_view description) {
  SoapAction action{"AddPortMapping", mapping_arguments(external_port, internal, lease_seconds, description)};
  auto calling = soap_call(clock, gateway, std::move(action), "");
  auto answer = co_await std::move(calling);
  if (!answer) co_return velmora::err(answer.error());
  co_return velmora::Result<void, IgdError>{};
}

asio::awaitable<velmora::Result<void, IgdError>> delete_port_mapping(velmora::async::Clock& clock,
                                                                     const IgdGateway& gateway,
                                                                     std::uint16_t external_port) {
  SoapAction action{"DeletePortMapping",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}}};
  auto calling = soap_call(clock, gateway, std::move(action), "");
  auto answer = co_await std::move(calling);
  if (!answer) co_return velmora::err(answer.error());
  co_return velmora::Result<void, IgdError>{};
}

}  // namespace tarnwick::upnp
