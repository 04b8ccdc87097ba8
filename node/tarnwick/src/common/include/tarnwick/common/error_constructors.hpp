/*
 * Turns a text, a typed error or an earlier error value into an Error by forwarding to the
 * factories of that class. Plain texts go to from_static or from_text. A typed error goes to
 * from_source, where its own text is the message, or to wrap and wrap_formatted, where the context
 * is the message and the typed error stays below it, reachable by its type. An earlier Error gets
 * one more layer through context or context_formatted. The inline functions here keep no state of
 * their own, and what they are given decides whether a new backtrace may be captured or the
 * earlier one is kept.
 */
#pragma once
// The named constructors of the node's error values: every part of the node makes its errors through these.
//
// Each takes its inputs by value and cannot fail. Constructors whose source kind belongs to another area (the
// RPC framework, packet encryption, SOCKS5, NAT-PMP, UPnP, STUN, HTTP, log filters, channels, task joins) accept
// any typed error that has a message() or an error_text() overload, so that area's own error type plugs in.
// Names that differ only in a trailing _2, _3 or _4 behave alike; the callers use them under those names.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/common/fixed_text.hpp"
#include "tarnwick/common/text_errors.hpp"
#include "tarnwick/common/uuid.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::common {

// ---- from a text ---------------------------------------------------------------------------------------------

inline Error error_from_static_text(StaticText text) { return Error::from_static(text); }
inline Error error_from_static_text_2(StaticText text) { return Error::from_static(text); }
// For callers that took the backtrace themselves; the value is the same.
inline Error construct_static_text_error(StaticText text) { return Error::from_static(text); }
inline Error construct_static_text_error_2(StaticText text) { return Error::from_static(text); }
// The text is taken as it stands: braces in it are not placeholders, so text from outside the
// program can be passed here but not as a template to format_error.
inline Error error_from_text(std::string text) { return Error::from_text(std::move(text)); }
inline Error error_from_text_2(std::string text) { return Error::from_text(std::move(text)); }

// A template that is one literal with no placeholders and no arguments keeps the literal itself; any other
// template is formatted first.
inline Error format_error(StaticText literal) {
  // One brace of either kind is enough to leave this path. "send error" has none, so the value
  // points at the literal and holds_static_text() is true.
  if (literal.view().find_first_of("{}") == std::string_view::npos) return Error::from_static(literal);
  // With no arguments to fill a placeholder, a literal that gets here must hold its braces
  // doubled: "set {{}}" becomes "set {}". The result is an owned text. fmt::runtime is needed
  // because the literal is a function parameter here, which fmt cannot check as a constant.
  return Error::from_text(fmt::format(fmt::runtime(literal.view())));
}
// Naming First apart from Rest demands at least one argument, so a call with a lone literal can
// only go to the overload above. The format_string parameter lets fmt check the template against
// the argument types at compile time.
template <class First, class... Rest>
Error format_error(fmt::format_string<First, Rest...> templ, First&& first, Rest&&... rest) {
  // The result is an owned text even when the template itself is a literal: format_error("peer
  // {}", 7) holds "peer 7".
  return Error::from_text(fmt::format(templ, std::forward<First>(first), std::forward<Rest>(rest)...));
}

// ---- fixed templates -----------------------------------------------------------------------------------------

// "<qualified type name> not available": returned where a weak reference to the component no longer upgrades.
Error peer_manager_unavailable_error();
Error global_ctx_unavailable_error();
Error manual_connector_manager_unavailable_error();

// CommonError carrying "<text> timeout after <limit>", the limit in the short duration form ("1.5s", "300ms").
CommonError timeout_error_after(std::string text, std::chrono::nanoseconds limit);

// "machine id state file <path> has no parent directory".
Error machine_id_no_parent_error(const std::filesystem::path& path);

// ---- typed errors converted without added text ---------------------------------------------------------------

inline Error error_from_io_error(std::error_code error) { return Error::from_source(error); }
// std::error_code has its own message(), and SourceHolder takes that before it looks for an
// error_text() overload. The code's value is not tested, so a zero code (success) also becomes an
// Error: call this only after a failure.
inline Error error_from_io_error_2(std::error_code error) { return Error::from_source(error); }
// The whole CommonError is the source, and SourceHolder::get matches only the exact type it holds.
// A TunnelError carried inside it is therefore reached by finding the CommonError first and then
// asking that for its TunnelError variant.
inline Error error_from_common_error(CommonError error) { return Error::from_source(std::move(error)); }
// Kept as a TunnelError, not turned into a CommonError, so callers look it up with
// find_source<TunnelError>().
inline Error error_from_tunnel_error(TunnelError error) { return Error::from_source(std::move(error)); }
// The message is just "deadline has elapsed". Where the reader should learn what timed out, use
// one of the timeout functions with a context, or timeout_error_after, which also names the limit.
inline Error error_from_timeout(Elapsed elapsed) { return Error::from_source(elapsed); }
inline Error error_from_utf8_error(Utf8Error error) { return Error::from_source(error); }
inline Error error_from_url_parse_error(velmora::net::UrlParseError error) { return Error::from_source(error); }
inline Error error_from_addr_parse_error(velmora::net::AddrParseError error) { return Error::from_source(error); }

// E is deduced from the argument's static type and stored by value. That type is the one
// find_source must ask for, and an error passed through a reference to its base class is stored as
// the base alone.
template <ErrorSource E>
Error error_from_rpc_error(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_rpc_error_2(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_encrypt_error(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_socks5_addr_error(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_natpmp_error(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_igd_error(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_idna_error(E error) { return Error::from_source(std::move(error)); }
template <ErrorSource E>
Error error_from_filter_directive_error(E error) { return Error::from_source(std::move(error)); }
// The concrete type is not erased for lookups: it is stored as E like in the functions above, so
// find_source<E>() still finds it.
template <ErrorSource E>
Error error_from_opaque_error(E error) { return Error::from_source(std::move(error)); }

// ---- typed errors under a context text -----------------------------------------------------------------------

template <ErrorSource E>
Error send_error_with_context(E error, StaticText context) { return Error::wrap(std::move(error), context); }
// The message is "send error" alone; the text of the source appears only further down, in chain()
// and debug_text().
template <ErrorSource E>
Error send_error_with_context_2(E error) { return Error::wrap(std::move(error), "send error"); }

// StaticText has a consteval constructor, so the conversion from a literal happens at the caller
// and a text built at run time does not compile here. The value keeps only a view of the literal,
// which lives as long as the program.
inline Error io_error_with_context(std::error_code error, StaticText context) { return Error::wrap(error, context); }
// The context must already be formatted: it is moved into the value and not read as a template, so
// braces in it stay as they are.
inline Error io_error_with_formatted_context(std::error_code error, std::string context) {
  return Error::wrap_formatted(error, std::move(context));
}
inline Error io_error_with_formatted_context_2(std::error_code error, std::string context) {
  return Error::wrap_formatted(error, std::move(context));
}
inline Error io_error_with_formatted_context_3(std::error_code error, std::string context) {
  return Error::wrap_formatted(error, std::move(context));
}
inline Error stdin_config_read_error(std::error_code error) {
  return Error::wrap(error, "failed to read config from stdin");
}
// "failed to move machine id state file into place at <path>".
Error machine_id_move_error(std::error_code error, const std::filesystem::path& path);

// message() gives the context and no longer the CommonError's text. Code that must tell the kinds
// apart should use find_source<CommonError>() and then get<V>(), not compare messages.
inline Error common_error_with_context(CommonError error, StaticText context) {
  return Error::wrap(std::move(error), context);
}
inline Error common_error_with_formatted_context(CommonError error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
inline Error common_error_with_formatted_context_2(CommonError error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error rpc_error_with_formatted_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
inline Error portal_listen_error(TunnelError error) { return Error::wrap(std::move(error), "failed to listen"); }

// The context replaces "deadline has elapsed" as the message and the marker moves below it, so a
// timeout can still be recognised with find_source<Elapsed>().
inline Error timeout_with_context(Elapsed elapsed, StaticText context) { return Error::wrap(elapsed, context); }
inline Error timeout_with_formatted_context(Elapsed elapsed, std::string context) {
  return Error::wrap_formatted(elapsed, std::move(context));
}

inline Error utf8_error_with_context(Utf8Error error, StaticText context) { return Error::wrap(error, context); }
inline Error config_server_token_decode_error(Utf8Error error) {
  return Error::wrap(error, "failed to decode config server token");
}
inline Error from_utf8_error_with_context(FromUtf8Error error, StaticText context) {
  return Error::wrap(std::move(error), context);
}
inline Error from_utf8_error_with_formatted_context(FromUtf8Error error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}

template <ErrorSource E>
Error encrypt_error_with_context(E error, StaticText context) { return Error::wrap(std::move(error), context); }

// Takes an owned string although its name lacks "formatted", unlike utf8_error_with_context, which
// accepts only a literal.
inline Error url_parse_error_with_context(velmora::net::UrlParseError error, std::string context) {
  return Error::wrap_formatted(error, std::move(context));
}
inline Error config_server_url_parse_error(velmora::net::UrlParseError error) {
  return Error::wrap(error, "failed to parse config server URL");
}
inline Error construct_addr_parse_error_with_context(velmora::net::AddrParseError error, StaticText context) {
  return Error::wrap(error, context);
}
inline Error construct_addr_parse_error_with_context_2(velmora::net::AddrParseError error, StaticText context) {
  return Error::wrap(error, context);
}
inline Error addr_parse_error_with_formatted_context(velmora::net::AddrParseError error, std::string context) {
  return Error::wrap_formatted(error, std::move(context));
}
inline Error cidr_parse_error_with_context(velmora::net::NetworkParseError error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
// The functions of this name differ in what they accept: this one and _2 wrap a typed error and
// may capture a new backtrace, while the one without a number and _4 add a layer over an existing
// Error.
inline Error error_with_formatted_context_3(IntParseError error, std::string context) {
  return Error::wrap_formatted(error, std::move(context));
}
inline Error uuid_parse_error_with_formatted_context(UuidParseError error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error toml_error_with_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error base64_error_with_formatted_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error resolve_error_with_formatted_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error stun_decode_error_with_context(E error, StaticText context) { return Error::wrap(std::move(error), context); }
template <ErrorSource E>
Error stun_decode_error_with_formatted_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error broadcast_recv_error_with_context(E error, StaticText context) {
  return Error::wrap(std::move(error), context);
}
template <ErrorSource E>
Error join_error_with_context(E error, StaticText context) { return Error::wrap(std::move(error), context); }
template <ErrorSource E>
Error try_lock_error_with_context(E error) { return Error::wrap(std::move(error), "sym punch lock is busy"); }
template <ErrorSource E>
Error natpmp_client_create_error(E error) { return Error::wrap(std::move(error), "create nat-pmp client"); }
// Error has a message() and so satisfies ErrorSource too. Passing one here compiles, but holds it
// as an opaque typed source under a new backtrace; to extend its chain, use
// error_with_formatted_context.
template <ErrorSource E>
Error error_with_formatted_context_2(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error igd_mapping_error_with_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error igd_mapping_error_with_context_2(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error igd_search_error_with_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error http_error_with_formatted_context(E error, std::string context) {
  return Error::wrap_formatted(std::move(error), std::move(context));
}
template <ErrorSource E>
Error static_filter_create_error(E error) { return Error::wrap(std::move(error), "failed to create static filter"); }
template <ErrorSource E>
Error env_filter_create_error(E error) { return Error::wrap(std::move(error), "failed to create env filter"); }

// ---- a context over an earlier error value (its backtrace is kept) -------------------------------------------

inline Error error_with_context(const Error& error, StaticText context) { return error.context(context); }
// The given error is not changed; a new value is returned and must be used. If an io error
// "Connection refused" was wrapped with "connect" and gets "start peer" here, the message is
// "start peer" and chain() gives "start peer", "connect", "Connection refused".
inline Error error_with_context_2(const Error& error, StaticText context) { return error.context(context); }
inline Error error_with_formatted_context(const Error& error, std::string context) {
  return error.context_formatted(std::move(context));
}
// Takes an Error, not a typed source, so the typed source below stays reachable through the new
// value.
inline Error error_with_formatted_context_4(const Error& error, std::string context) {
  return error.context_formatted(std::move(context));
}

}  // namespace tarnwick::common
