#include "service/common/tls_cache.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "service/config/config.hpp"

namespace service::common {

namespace {

template <class V>
struct GuardedMap {
  std::shared_mutex mutex;  // guards values
  std::map<std::string, V, std::less<>> values;
};

GuardedMap<TlsType>& backends() {
  static GuardedMap<TlsType> map;
  return map;
}

GuardedMap<bool>& certificate_choices() {
  static GuardedMap<bool> map;
  return map;
}

bool is_plain(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

template <class V>
std::optional<V> lookup(GuardedMap<V>& map, std::string_view url) {
  const std::string_view key = tls_cache_key(url);
  std::shared_lock lock(map.mutex);
  auto found = map.values.find(key);
  if (found == map.values.end()) return std::nullopt;
  return found->second;
}

template <class V>
void store(GuardedMap<V>& map, std::string_view key, V value) {
  std::unique_lock lock(map.mutex);
  map.values.insert_or_assign(std::string(key), value);
}

template <class V>
void clear(GuardedMap<V>& map) {
  std::unique_lock lock(map.mutex);
  map.values.clear();
}

}  // namespace

const char* tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::BuiltinTls: return "BuiltinTls";
  }
  return "Plain";
}

std::string_view tls_cache_key(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // User information ends at the authority's last "@": one in the path, query or fragment belongs to them, and
  // taking it would file this server's backend and certificate choice under a host named there. The URL parser
  // ends the authority of these schemes at a backslash as at "/", and at "#".
  std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

std::optional<TlsType> tls_cache_get_type(std::string_view url) {
  if (is_plain(url)) return TlsType::Plain;
  return lookup(backends(), url);
}

std::optional<bool> tls_cache_get_accept_invalid(std::string_view url) {
  if (config::Config::get_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain(url)) return false;
  return lookup(certificate_choices(), url);
}

void tls_cache_upsert(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain(url)) return;
  const std::string_view key = tls_cache_key(url);
  store(backends(), key, type);
  store(certificate_choices(), key, accept_invalid);
}

void reset_tls_cache() {
  clear(backends());
  clear(certificate_choices());
}

}  // namespace service::common
