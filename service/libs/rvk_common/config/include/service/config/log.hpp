#pragma once
// The service's leveled log: records with a level, a module path, a source position and a message go to the one
// installed sink. Until a sink is installed (`setup_logging`, or a test's `ScopedLogCapture`) records are
// discarded without being formatted.
//
// Every translation unit that logs defines `kLogModule` (its module path, e.g. "rvk_common::config") in scope and
// uses the RVK_ERROR ... RVK_TRACE macros with fmt format strings.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace service::config::log {

// Levels from quietest to loudest; a record never has the level Off.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off)
std::optional<Level> parse_level(std::string_view name);  // case-insensitive; "off" included

struct Record {
  Level level;
  std::string_view module;
  std::string_view file;  // empty when the record carries none
  std::uint32_t line;     // 0 when the record carries none
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of this level and module would be written; asked before the message is formatted.
  virtual bool enabled(Level level, std::string_view module) const = 0;
  // Writes one record; called from any thread.
  virtual void write(const Record& record) = 0;
};

// Installs the process's sink; returns the one it replaced. Thread-safe.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view module);
void write(Level level, std::string_view module, std::string_view file, std::uint32_t line, std::string message);

// Module paths of the libraries that the default filter quietens. Our wrappers of these libraries log under them.
inline constexpr std::string_view kHttpClientModule = "http_client";
inline constexpr std::string_view kHttpUtilModule = "http_util";
inline constexpr std::string_view kTlsModule = "tls";
inline constexpr std::string_view kWebRtcModule = "webrtc";  // its SCTP, DTLS, ICE, data parts begin with it
inline constexpr std::string_view kWebRtcIceInternalModule = "webrtc_ice::agent::agent_internal";
inline constexpr std::string_view kWebRtcPeerConnectionModule = "webrtc::peer_connection";

}  // namespace service::config::log

#define RVK_LOG_AT(level, ...)                                                                         \
  do {                                                                                                 \
    if (::service::config::log::enabled(level, kLogModule))                                            \
      ::service::config::log::write(level, kLogModule, __FILE__, static_cast<std::uint32_t>(__LINE__), \
                                    fmt::format(__VA_ARGS__));                                         \
  } while (0)
#define RVK_ERROR(...) RVK_LOG_AT(::service::config::log::Level::Error, __VA_ARGS__)
#define RVK_WARN(...) RVK_LOG_AT(::service::config::log::Level::Warn, __VA_ARGS__)
#define RVK_INFO(...) RVK_LOG_AT(::service::config::log::Level::Info, __VA_ARGS__)
#define RVK_DEBUG(...) RVK_LOG_AT(::service::config::log::Level::Debug, __VA_ARGS__)
#define RVK_TRACE(...) RVK_LOG_AT(::service::config::log::Level::Trace, __VA_ARGS__)
