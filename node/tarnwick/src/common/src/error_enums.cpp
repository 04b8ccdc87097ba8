/*
 * Renders tunnel and common errors in two forms: message gives a sentence, and debug gives the
 * name of the alternative with its fields. Both visit the stored variant with one handler for each
 * alternative, so a new alternative without a handler fails to compile. An error nested in another
 * is rendered first and its text placed inside the outer one. In the debug form the pretty flag is
 * passed down, so that inner layouts follow the outer choice.
 */
#include "tarnwick/common/error_enums.hpp"

#include "tarnwick/common/fixed_text.hpp"
#include "velmora/base/debug_quote.hpp"

namespace tarnwick::common {

using velmora::quote_debug;

namespace {

// Inherits from every lambda it is given and merges their call operators into one overload set,
// from which std::visit picks by the type of the alternative. Without the using line the call
// would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler work out the lambda types from the braces, since they cannot be written by
// name.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The payload is an empty unit value, so the compact form reads Elapsed(()).
std::string elapsed_debug(bool pretty) { return debug_tuple("Elapsed", {"()"}, pretty); }

std::string noise_debug(const NoiseFailure& failure) { return quote_debug(failure.text); }

}  // namespace

std::string debug_io_error(const std::error_code& error, bool pretty) {
  // Codes of these two categories are errno-style numbers and print as Os with code and message.
  // In another category the number means nothing by itself, so the Custom form names the category
  // too.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return debug_struct("Os", {{"code", std::to_string(error.value())}, {"message", quote_debug(error.message())}},
                        pretty);
  }
  return debug_struct("Custom",
                      {{"category", quote_debug(error.category().name())},
                       {"code", std::to_string(error.value())},
                       {"message", quote_debug(error.message())}},
                      pretty);
}

// Some detail is left out here and appears only in debug, such as the version held by
// NoDnsRecordFound. The prefixes are not uniform either: "internal error " has no colon, so a text
// of "x" gives "internal error x".
std::string TunnelError::message() const {
  return std::visit(
      Overloaded{
          [](const IOError& e) { return "io error: " + e.error.message(); },
          [](const InvalidPacket& e) { return "invalid packet. msg: " + e.text; },
          [](const ExceedMaxPacketSize& e) {
            // A limit of 1500 and an input of 1600 give "exceed max packet size. max: 1500, input:
            // 1600".
            return "exceed max packet size. max: " + std::to_string(e.max) + ", input: " + std::to_string(e.input);
          },
          [](const InvalidProtocol& e) { return "invalid protocol: " + e.text; },
          [](const InvalidAddr& e) { return "invalid addr: " + e.text; },
          [](const InternalError& e) { return "internal error " + e.text; },
          [](const ConnIdNotMatch& e) {
            return "conn id not match, expect: " + std::to_string(e.expected) +
                   ", actual: " + std::to_string(e.actual);
          },
          [](const BufferFull&) { return std::string("buffer full"); },
          [](const Timeout&) { return std::string("timeout"); },
          [](const DynamicError& e) { return "anyhow error: " + e.error.message(); },
          [](const Shutdown&) { return std::string("shutdown"); },
          [](const NoDnsRecordFound&) { return std::string("no dns record found"); },
          [](const TunError& e) { return "tunnel error: " + e.text; },
      },
      value_);
}

// Alternatives without fields print as a bare name, the others as a name with its fields in
// parentheses. Free text is quoted, so line breaks or quotes within it cannot be confused with the
// layout. The dynamic error is the exception: its debug_text goes in unquoted, with its causes and
// any backtrace, and can span several lines even when pretty is false.
std::string TunnelError::debug(bool pretty) const {
  return std::visit(
      Overloaded{
          [&](const IOError& e) { return debug_tuple("IOError", {debug_io_error(e.error, pretty)}, pretty); },
          [&](const InvalidPacket& e) { return debug_tuple("InvalidPacket", {quote_debug(e.text)}, pretty); },
          [&](const ExceedMaxPacketSize& e) {
            // The fields carry no labels here, so their order is the only thing that tells the
            // limit from the input: ExceedMaxPacketSize(1500, 1600).
            return debug_tuple("ExceedMaxPacketSize", {std::to_string(e.max), std::to_string(e.input)}, pretty);
          },
          [&](const InvalidProtocol& e) { return debug_tuple("InvalidProtocol", {quote_debug(e.text)}, pretty); },
          [&](const InvalidAddr& e) { return debug_tuple("InvalidAddr", {quote_debug(e.text)}, pretty); },
          [&](const InternalError& e) { return debug_tuple("InternalError", {quote_debug(e.text)}, pretty); },
          [&](const ConnIdNotMatch& e) {
            // Expected comes first and actual second, the same order as in message.
            return debug_tuple("ConnIdNotMatch", {std::to_string(e.expected), std::to_string(e.actual)}, pretty);
          },
          [&](const BufferFull&) { return std::string("BufferFull"); },
          [&](const Timeout&) { return debug_tuple("Timeout", {elapsed_debug(pretty)}, pretty); },
          [&](const DynamicError& e) { return debug_tuple("Anyhow", {e.error.debug_text()}, pretty); },
          [&](const Shutdown&) { return std::string("Shutdown"); },
          [&](const NoDnsRecordFound& e) {
            return debug_tuple("NoDnsRecordFound", {std::string(debug_name(e.version))}, pretty);
          },
          [&](const TunError& e) { return debug_tuple("TunError", {quote_debug(e.text)}, pretty); },
      },
      value_);
}

// An IOError gives only "io error"; its code and system text are seen through debug. A nested
// tunnel error is added after its prefix, so a tunnel timeout reads "tunnel error timeout".
std::string CommonError::message() const {
  return std::visit(
      Overloaded{
          [](const IOError&) { return std::string("io error"); },
          [](const TunnelError& e) { return "tunnel error " + e.error.message(); },
          [](const PeerNoConnectionError& e) { return "Peer has no conn, PeerId: " + std::to_string(e.peer_id); },
          [](const RouteError& e) {
            // The quoted copy needs a name because debug_option takes a pointer, with null
            // standing for no value. A text of "x" gives RouteError: Some("x"), and an absent one
            // gives RouteError: None.
            std::string quoted = e.text ? quote_debug(*e.text) : std::string();
            return "RouteError: " + debug_option(e.text ? &quoted : nullptr, false);
          },
          [](const NotFound&) { return std::string("Not found"); },
          [](const InvalidUrl& e) { return "Invalid Url: " + e.text; },
          [](const ShellCommandError& e) { return "Shell Command error: " + e.text; },
          [](const RpcConnectError& e) { return "Rpc connect error: " + e.text; },
          [](const Timeout&) { return std::string("Timeout error: deadline has elapsed"); },
          [](const UrlInBlacklist&) { return std::string("url in blacklist"); },
          [](const Unknown&) { return std::string("unknown data store error"); },
          [](const DynamicError& e) { return "anyhow error: " + e.error.message(); },
          [](const WaitRespError& e) { return "wait resp error: " + e.text; },
          [](const MessageDecodeError& e) { return "message decode error: " + e.text; },
          [](const SecretKeyError& e) { return "secret key error: " + e.text; },
          [](const NoiseError& e) { return "noise protocol error: " + e.error.message(); },
      },
      value_);
}

// The printed names are literals and do not follow the type names: DynamicError prints as
// AnyhowError here but as Anyhow inside a TunnelError. Renaming a type therefore leaves the output
// unchanged.
std::string CommonError::debug(bool pretty) const {
  return std::visit(
      Overloaded{
          [&](const IOError& e) { return debug_tuple("IOError", {debug_io_error(e.error, pretty)}, pretty); },
          [&](const TunnelError& e) { return debug_tuple("TunnelError", {e.error.debug(pretty)}, pretty); },
          [&](const PeerNoConnectionError& e) {
            return debug_tuple("PeerNoConnectionError", {std::to_string(e.peer_id)}, pretty);
          },
          [&](const RouteError& e) {
            std::string quoted = e.text ? quote_debug(*e.text) : std::string();
            // In the pretty form Some(...) is already spread over three lines, and the outer
            // debug_tuple indents them one level further, so a text of "x" takes five lines in
            // all.
            return debug_tuple("RouteError", {debug_option(e.text ? &quoted : nullptr, pretty)}, pretty);
          },
          [&](const NotFound&) { return std::string("NotFound"); },
          [&](const InvalidUrl& e) { return debug_tuple("InvalidUrl", {quote_debug(e.text)}, pretty); },
          [&](const ShellCommandError& e) { return debug_tuple("ShellCommandError", {quote_debug(e.text)}, pretty); },
          [&](const RpcConnectError& e) { return debug_tuple("RpcConnectError", {quote_debug(e.text)}, pretty); },
          [&](const Timeout&) { return debug_tuple("Timeout", {elapsed_debug(pretty)}, pretty); },
          [&](const UrlInBlacklist&) { return std::string("UrlInBlacklist"); },
          [&](const Unknown&) { return std::string("Unknown"); },
          [&](const DynamicError& e) { return debug_tuple("AnyhowError", {e.error.debug_text()}, pretty); },
          [&](const WaitRespError& e) { return debug_tuple("WaitRespError", {quote_debug(e.text)}, pretty); },
          [&](const MessageDecodeError& e) {
            return debug_tuple("MessageDecodeError", {quote_debug(e.text)}, pretty);
          },
          [&](const SecretKeyError& e) { return debug_tuple("SecretKeyError", {quote_debug(e.text)}, pretty); },
          [&](const NoiseError& e) { return debug_tuple("NoiseError", {noise_debug(e.error)}, pretty); },
      },
      value_);
}

}  // namespace tarnwick::common
