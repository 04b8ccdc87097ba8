/*
 * Opens an IPv4 UDP socket for P2P traffic and, when the settings name an interface or say "auto",
 * ties it to that interface with SO_BINDTODEVICE. The settings are a process-wide set of
 * callbacks, copied under a lock for each bind, that supply the requested value, the physical
 * interfaces and the route tool's text. "auto" combines the last two and shares its outcome
 * between binds through a timed cache. A named interface that is no candidate is an error, while
 * an undecided "auto" leaves the socket unpinned.
 */
#include "tarnwick/network/p2p_bind.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "velmora/async/blocking_pool.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/process/run.hpp"
#include "velmora/process/tool_directory.hpp"

namespace tarnwick::network {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "tarnwick::common::network";

class P2pErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "p2p_interface"; }
  std::string message(int) const override { return "P2P interface is no longer available"; }
  // Maps the value as an errno, so a code of this category holding EADDRNOTAVAIL compares equal to
  // std::errc::address_not_available while keeping its own message.
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<P2pSettings>& settings_slot() {
  static std::optional<P2pSettings> slot;  // guarded by settings_mutex(); none: the defaults
  return slot;
}

// The default-route cache: the time of the last "auto" resolution and its outcome.
struct RouteCache {
  // An async mutex, because its holder suspends while the interface listing and the route command
  // run.
  velmora::async::Mutex mutex;
  std::optional<velmora::async::MonoTime> stored_at;  // guarded by mutex
  // None beside a set stored_at is a real outcome: "auto" was resolved and found nothing to pin
  // to.
  std::optional<unsigned> outcome;                    // guarded by mutex
};
RouteCache& route_cache() {
  static RouteCache cache;
  return cache;
}

velmora::async::BlockingPool& command_pool() {
  static velmora::async::BlockingPool pool(1, 4);
  return pool;
}

// The result is a view into the caller's text, empty when the text is all whitespace. For "
// en0\r", first is 1 and last is 3, so the length is 3.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool usable_ipv4(const asio::ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  if (b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return !ip.is_unspecified();
}

}  // namespace

const std::error_category& p2p_error_category() {
  // One static object, since std::error_code keeps a pointer to its category and compares
  // categories by address.
  static const P2pErrorCategory category;
  return category;
}

P2pSettings default_p2p_settings(std::optional<std::filesystem::path> tool_folder) {
  P2pSettings s;
  s.interface_variable = []() -> std::optional<std::string> {
    const char* value = std::getenv(std::string(kP2pInterfaceVariable).c_str());
    // A value that is not valid UTF-8 is treated like an unset variable, so the socket stays
    // unpinned.
    if (value == nullptr || !velmora::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  // Captures the folder by value because the callback outlives this call.
  s.default_route_output = [tool_folder]() -> std::optional<std::string> {
    velmora::process::Command command;
    command.program = velmora::process::resolve_tool("/sbin/route",
                                                     tool_folder ? tool_folder : velmora::process::tool_directory(),
                                                     velmora::process::ToolLookup::kFolderElsePlatformPath);
    command.arguments = {"-n", "get", "default"};
    command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRouteCommandLimit);
    auto finished = velmora::process::run(command);
    if (!finished || !finished->success()) return std::nullopt;
    return velmora::to_utf8_lossy(finished->out);
  };
  s.physical_interfaces = [] { return list_network_interfaces(std::nullopt, true); };
  return s;
}

P2pSettings p2p_settings() {
  std::lock_guard lock(settings_mutex());
  if (!settings_slot()) settings_slot() = default_p2p_settings();
  // Returns a copy, so the callbacks run without the lock and a later set_p2p_settings does not
  // disturb a bind under way.
  return *settings_slot();
}

void set_p2p_settings(P2pSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

std::vector<P2pCandidate> p2p_candidates(const std::vector<NetworkInterface>& interfaces) {
  std::vector<P2pCandidate> out;
  for (const auto& i : interfaces) {
    // One usable IPv4 address is enough, and an interface with several is still listed once.
    if (std::any_of(i.ipv4s.begin(), i.ipv4s.end(), usable_ipv4)) out.push_back({i.name, i.index});
  }
  return out;
}

std::optional<std::string> route_output_interface(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    const auto line = trim(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // 10 is the length of "interface:", so "  interface: en0" gives "en0". The first such line
    // decides.
    if (line.starts_with("interface:")) return std::string(trim(line.substr(10)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<unsigned> choose_auto_interface(const std::vector<P2pCandidate>& candidates,
                                              const std::optional<std::string>& route_interface) {
  const P2pCandidate* chosen = nullptr;
  if (route_interface) {
    for (const auto& c : candidates) {
      if (c.name == *route_interface) {
        chosen = &c;
        break;
      }
    }
  }
  // Reached when the route is unknown or runs through a non-candidate. With up1 alone and a route
  // via ovl0, up1 is chosen; with up1 and up2 the result is none.
  if (chosen == nullptr && candidates.size() == 1) chosen = &candidates.front();
  // Index 0 is no valid interface index.
  if (chosen == nullptr || chosen->index == 0) return std::nullopt;
  return chosen->index;
}

asio::awaitable<velmora::Result<std::shared_ptr<asio::ip::udp::socket>, std::error_code>> bind_to_p2p_interface(
    asio::any_io_executor executor, std::uint16_t port, velmora::async::Clock& clock) {
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(asio::ip::udp::v4(), ec);
  if (!ec) socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) co_return velmora::err(std::error_code(ec));
  // This copy lives in the coroutine frame, which keeps the references captured by the pool's
  // lambdas valid across each co_await.
  const auto settings = p2p_settings();
  const auto value = settings.interface_variable ? settings.interface_variable() : std::nullopt;
  if (!value) co_return socket;

  std::optional<unsigned> index;
  {
    auto& cache = route_cache();
    // Held until the outcome is stored, so concurrent "auto" binds wait and reuse it instead of
    // each running the route command. Named lookups take the same lock.
    auto guard = co_await cache.mutex.lock();
    const auto now = clock.now();
    // A stored outcome of none is a hit too: until it expires, "auto" sockets stay unpinned
    // without another lookup.
    if (*value == "auto" && cache.stored_at && now - *cache.stored_at < kDefaultRouteCacheTime) {
      index = cache.outcome;
    } else {
      auto candidates = co_await command_pool().run([&] { return p2p_candidates(settings.physical_interfaces()); });
      if (*value != "auto") {
        const auto it = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const P2pCandidate& c) { return c.name == *value; });
        if (it == candidates.end()) co_return velmora::err(std::error_code(EADDRNOTAVAIL, p2p_error_category()));
        index = it->index;
      } else {
        std::optional<std::string> output;
        if (settings.default_route_output) {
          output = co_await command_pool().run([&] { return settings.default_route_output(); });
        }
        // Missing output becomes empty text, which has no interface line, leaving the choice to
        // the single-candidate rule.
        index = choose_auto_interface(candidates, route_output_interface(output.value_or("")));
        // Reads the clock again, so time spent in the route command does not count toward the
        // entry's age.
        cache.stored_at = clock.now();
        cache.outcome = index;
      }
    }
  }
  if (index && *index != 0) {
    char name[IF_NAMESIZE] = {};
    // SO_BINDTODEVICE takes a name, so the index is turned back into one. This fails if the
    // interface has gone since the index was found, which a cached index makes more likely.
    if (::if_indextoname(*index, name) == nullptr) co_return velmora::err(std::error_code(errno, std::system_category()));
    if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name,
                     static_cast<socklen_t>(std::strlen(name))) != 0) {
      co_return velmora::err(std::error_code(errno, std::system_category()));
    }
    VELMORA_LOG_TRACE(kTarget, "p2p socket pinned to {}", name);
  }
  co_return socket;
}

}  // namespace tarnwick::network
