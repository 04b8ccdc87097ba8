#pragma once
// The node's two shared error enumerations: `TunnelError` (transports, framing, listeners, connectors, tunnel
// name lookups) and `CommonError` (peers, routes, RPC, URLs, handshakes, keys), which can wrap a `TunnelError`.
//
// Each has a text form (message(), used in logs and in texts sent to peers and management clients) and a debug
// form (debug(), single-line or multi-line); both are observable output and fixed word for word. The variant
// that carries a dynamic error value is called DynamicError here; its texts are "anyhow error: ..." and its
// debug names "Anyhow" / "AnyhowError", as peers and logs expect them.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/ip_version.hpp"

namespace tarnwick::common {

// The deadline-elapsed marker of a timed-out wait; it carries no data.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
  bool operator==(const Elapsed&) const = default;
};

// An error of the Noise protocol framework, as the handshake reports it.
struct NoiseFailure {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const NoiseFailure&) const = default;
};

// Debug form of an operating-system error: Os { code: 111, message: "Connection refused" }.
std::string debug_io_error(const std::error_code& error, bool pretty);

class TunnelError {
 public:
  struct IOError { std::error_code error; };
  struct InvalidPacket { std::string text; };
  struct ExceedMaxPacketSize { std::uint64_t max; std::uint64_t input; };
  struct InvalidProtocol { std::string text; };
  struct InvalidAddr { std::string text; };
  struct InternalError { std::string text; };
  struct ConnIdNotMatch { std::uint32_t expected; std::uint32_t actual; };
  struct BufferFull {};
  struct Timeout { Elapsed elapsed; };
  struct DynamicError { Error error; };
  struct Shutdown {};
  struct NoDnsRecordFound { IpVersion version; };
  struct TunError { std::string text; };

  using Variant = std::variant<IOError, InvalidPacket, ExceedMaxPacketSize, InvalidProtocol, InvalidAddr,
                               InternalError, ConnIdNotMatch, BufferFull, Timeout, DynamicError, Shutdown,
                               NoDnsRecordFound, TunError>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  TunnelError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: every variant converts

  const Variant& value() const { return value_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&value_); }

  std::string message() const;
  std::string debug(bool pretty = false) const;

 private:
  Variant value_;
};

class CommonError {
 public:
  struct IOError { std::error_code error; };
  struct TunnelError { ::tarnwick::common::TunnelError error; };
  struct PeerNoConnectionError { std::uint32_t peer_id; };
  struct RouteError { std::optional<std::string> text; };
  struct NotFound {};
  struct InvalidUrl { std::string text; };
  struct ShellCommandError { std::string text; };
  struct RpcConnectError { std::string text; };
  struct Timeout { Elapsed elapsed; };
  struct UrlInBlacklist {};
  struct Unknown {};
  struct DynamicError { Error error; };
  struct WaitRespError { std::string text; };
  struct MessageDecodeError { std::string text; };
  struct SecretKeyError { std::string text; };
  struct NoiseError { NoiseFailure error; };

  using Variant = std::variant<IOError, TunnelError, PeerNoConnectionError, RouteError, NotFound, InvalidUrl,
                               ShellCommandError, RpcConnectError, Timeout, UrlInBlacklist, Unknown, DynamicError,
                               WaitRespError, MessageDecodeError, SecretKeyError, NoiseError>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  CommonError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: every variant converts

  const Variant& value() const { return value_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&value_); }

  std::string message() const;
  std::string debug(bool pretty = false) const;

 private:
  Variant value_;
};

}  // namespace tarnwick::common
