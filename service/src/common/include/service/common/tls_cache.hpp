#pragma once
// The process-wide memory of which TLS implementation reaches a server, and whether that server was only reached
// with certificate errors tolerated. Learned at run time, keyed by the URL's authority, never persisted.
//
// Threads: every function may be called from any thread or task. The two maps have a reader-writer lock each and no
// function holds both, so a reader between the two writes of tls_cache_upsert can see the new backend with the old
// certificate choice.

#include <optional>
#include <string>
#include <string_view>

namespace service::common {

// Values as the log texts and the stored numbers use them.
enum class TlsType { Plain = 0, NativeTls = 1, BuiltinTls = 2 };

const char* tls_type_name(TlsType type);  // "Plain", "NativeTls", "BuiltinTls"

// The URL without scheme ("...://"), user information (up to the authority's last "@") and path or query.
std::string_view tls_cache_key(std::string_view url);
// Plain for "http://" and "ws://" URLs (exact, case-sensitive prefixes); otherwise the learned backend, if any.
std::optional<TlsType> tls_cache_get_type(std::string_view url);
// False unless the option "allow-insecure-tls-fallback" is "Y"; false for plain URLs; otherwise the learned choice.
std::optional<bool> tls_cache_get_accept_invalid(std::string_view url);
// Records both for the URL's key (plain URLs are ignored): the backend map first, then the certificate map.
void tls_cache_upsert(std::string_view url, TlsType type, bool accept_invalid);
// Empties both maps, the backend map first.
void reset_tls_cache();

}  // namespace service::common
