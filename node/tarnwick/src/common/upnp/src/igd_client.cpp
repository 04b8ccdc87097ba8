#include "tarnwick/upnp/igd_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "velmora/async/blocking_pool.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::upnp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr unsigned char kSearchTtl = 2;
constexpr std::uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250, where the library sends its searches
constexpr std::uint16_t kSsdpPort = 1900;
constexpr std::string_view kProtocol = "UDP";

// Runs a blocking library call on a pool of one thread made for it here: the thread starts from the caller's
// thread and so works in the caller's network namespace (a shared pool's threads stay in the namespace of whoever
// started them), and it ends with the call.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call) {
  velmora::async::BlockingPool pool(1);
  auto running = pool.run(std::move(call));
  co_return co_await std::move(running);
}

// The gateway's socket address from the URL its description was served at; none unless it is an http URL with an
// IPv4 address.
std::optional<udp::endpoint> description_address(const char* url) {
  if (url == nullptr) return std::nullopt;
  auto parsed = velmora::net::Url::parse(url);
  if (!parsed || parsed->scheme() != "http") return std::nullopt;
  const auto host = parsed->ip_host();
  const auto port = parsed->port_or_known_default();
  if (!host || !host->is_v4() || !port) return std::nullopt;
  return udp::endpoint(asio::ip::address_v4(host->v4().to_u32()), *port);
}

// One search of `single`; the gateway when a device of the answers is a valid IGD (connected or not: one that says
// it is not connected may still map), else the search's error code.
std::pair<std::optional<IgdGateway>, int> search_once(std::chrono::milliseconds single) {
  int error = UPNPDISCOVER_SUCCESS;
  // The library waits at least 1 s for the answers to each search target, so its default list of four targets
  // would make a network without a gateway cost 4 s: the one IGD:1 target is searched (devices of a later version
  // answer it too). No minissdpd socket: only the search on the network counts.
  static constexpr const char* kTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};
  UPNPDev* devices = upnpDiscoverDevices(kTargets, static_cast<int>(single.count()), nullptr, "", UPNP_LOCAL_PORT_ANY,
                                         0, kSearchTtl, &error, 0);
  if (devices == nullptr) return {std::nullopt, error};
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan_address{};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address.data(), static_cast<int>(lan_address.size()));
  freeUPNPDevlist(devices);
  std::optional<IgdGateway> gateway;
  if (found == 1 || found == 2) {
    const auto address = description_address(urls.rootdescURL);
    if (address && urls.controlURL != nullptr && urls.controlURL[0] != '\0') {
      gateway = IgdGateway{*address, urls.controlURL, data.first.servicetype};
    }
  }
  if (found != 0) FreeUPNPUrls(&urls);
  return {std::move(gateway), UPNPDISCOVER_SUCCESS};
}

// Whether the routing table has a way to the SSDP group. Connecting a UDP socket only chooses the route and the
// source address; nothing is sent. Any other failure than "unreachable" leaves the answer to the search itself.
bool ssdp_group_routed() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  group.sin_addr.s_addr = htonl(kSsdpGroup);
  const bool unreachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0 &&
                           (errno == ENETUNREACH || errno == EHOSTUNREACH);
  ::close(fd);
  return !unreachable;
}

velmora::Result<IgdGateway, IgdError> search_blocking(IgdSearchSettings settings) {
  if (!ssdp_group_routed()) return velmora::err(IgdError{IgdError::Kind::NoRoute});
  const auto start = std::chrono::steady_clock::now();
  // Another search starts only when it can end within the overall time: the library's wait may end a hair before
  // its full second, and a test "time left?" would then start a second search and double the cost of a network
  // without a gateway.
  const auto one_search = std::max<std::chrono::steady_clock::duration>(settings.single, std::chrono::seconds(1));
  int last_error = UPNPDISCOVER_SUCCESS;
  do {
    auto [gateway, error] = search_once(settings.single);
    if (gateway) return std::move(*gateway);
    last_error = error;
  } while (std::chrono::steady_clock::now() - start + one_search <= settings.overall);
  if (last_error == UPNPDISCOVER_SOCKET_ERROR) {
    return velmora::err(IgdError{IgdError::Kind::Transport, last_error, "search socket error"});
  }
  if (last_error == UPNPDISCOVER_MEMORY_ERROR) {
    return velmora::err(IgdError{IgdError::Kind::Transport, last_error, "out of memory"});
  }
  return velmora::err(IgdError{IgdError::Kind::NoGateway});
}

}  // namespace

bool IgdError::refusal() const {
  if (kind != Kind::UpnpError) return false;
  return code == 606 || code == 718 || code == 725 || code == 728 || code == 732;
}

std::string IgdError::message() const {
  switch (kind) {
    case Kind::NoGateway: return "no internet gateway device answered";
    case Kind::NoRoute: return "no route to the ssdp multicast group";
    case Kind::Transport: return fmt::format("request failed: {}", text);
    case Kind::Http: return "no valid http answer";
    case Kind::BadAnswer: return fmt::format("unreadable answer: {}", text);
    case Kind::UpnpError:
      switch (code) {
        case 606: return "upnp error 606: action not authorized";
        case 718: return "upnp error 718: external port in use";
        case 725: return "upnp error 725: only permanent leases supported";
        case 728: return "upnp error 728: no free port mappings";
        case 732: return "upnp error 732: internal port must not be 0";
        default: return text.empty() ? fmt::format("upnp error {}", code) : fmt::format("upnp error {}: {}", code, text);
      }
  }
  return "igd error";
}

IgdError igd_error_from_code(int code) {
  if (code > 0) {
    const char* text = strupnperror(code);
    return IgdError{IgdError::Kind::UpnpError, code, text != nullptr ? text : ""};
  }
  switch (code) {
    case UPNPCOMMAND_HTTP_ERROR: return IgdError{IgdError::Kind::Http, code};
    case UPNPCOMMAND_INVALID_RESPONSE: return IgdError{IgdError::Kind::BadAnswer, code, "invalid response"};
    case UPNPCOMMAND_INVALID_ARGS: return IgdError{IgdError::Kind::Transport, code, "invalid arguments"};
    case UPNPCOMMAND_MEM_ALLOC_ERROR: return IgdError{IgdError::Kind::Transport, code, "out of memory"};
    default: return IgdError{IgdError::Kind::Transport, code, fmt::format("unknown error {}", code)};
  }
}

std::string gateway_text(const IgdGateway& gateway) {
  return fmt::format("{}:{}", gateway.address.address().to_string(), gateway.address.port());
}

asio::awaitable<velmora::Result<IgdGateway, IgdError>> search_igd_gateway(IgdSearchSettings settings) {
  auto searching = run_blocking([settings] { return search_blocking(settings); });
  co_return co_await std::move(searching);
}

asio::awaitable<velmora::Result<std::uint16_t, IgdError>> add_any_port_mapping(const IgdGateway& gateway,
                                                                               udp::endpoint internal,
                                                                               std::uint32_t lease_seconds,
                                                                               std::string_view description) {
  auto adding = run_blocking([gateway, internal, lease_seconds, text = std::string(description)]()
                                 -> velmora::Result<std::uint16_t, IgdError> {
    const auto port = std::to_string(internal.port());
    const auto client = internal.address().to_string();
    const auto lease = std::to_string(lease_seconds);
    std::array<char, 6> reserved{};
    const int code = UPNP_AddAnyPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(), port.c_str(),
                                            port.c_str(), client.c_str(), text.c_str(), kProtocol.data(), nullptr,
                                            lease.c_str(), reserved.data());
    if (code != UPNPCOMMAND_SUCCESS) return velmora::err(igd_error_from_code(code));
    const std::string_view granted(reserved.data(), ::strnlen(reserved.data(), reserved.size()));
    std::uint32_t value = 0;
    const auto [end, parse_ec] = std::from_chars(granted.data(), granted.data() + granted.size(), value);
    if (parse_ec != std::errc{} || end != granted.data() + granted.size() || value == 0 || value > 65535) {
      return velmora::err(IgdError{IgdError::Kind::BadAnswer, 0, "NewReservedPort is no port"});
    }
    return static_cast<std::uint16_t>(value);
  });
  co_return co_await std::move(adding);
}

asio::awaitable<velmora::Result<void, IgdError>> add_port_mapping(const IgdGateway& gateway,
                                                                  std::uint16_t external_port, udp::endpoint internal,
                                                                  std::uint32_t lease_seconds,
                                                                  std::string_view description) {
  auto adding = run_blocking([gateway, external_port, internal, lease_seconds,
                              text = std::string(description)]() -> velmora::Result<void, IgdError> {
    const auto external = std::to_string(external_port);
    const auto port = std::to_string(internal.port());
    const auto client = internal.address().to_string();
    const auto lease = std::to_string(lease_seconds);
    const int code = UPNP_AddPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(), external.c_str(),
                                         port.c_str(), client.c_str(), text.c_str(), kProtocol.data(), nullptr,
                                         lease.c_str());
    if (code != UPNPCOMMAND_SUCCESS) return velmora::err(igd_error_from_code(code));
    return {};
  });
  co_return co_await std::move(adding);
}

asio::awaitable<velmora::Result<void, IgdError>> delete_port_mapping(const IgdGateway& gateway,
                                                                     std::uint16_t external_port) {
  auto deleting = run_blocking([gateway, external_port]() -> velmora::Result<void, IgdError> {
    const auto external = std::to_string(external_port);
    const int code = UPNP_DeletePortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                            external.c_str(), kProtocol.data(), nullptr);
    if (code != UPNPCOMMAND_SUCCESS) return velmora::err(igd_error_from_code(code));
    return {};
  });
  co_return co_await std::move(deleting);
}

}  // namespace tarnwick::upnp
