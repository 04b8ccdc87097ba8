#include "record_changes.hpp"

namespace service::config::detail {

namespace {

template <class V>
void take_changed(const V& before, const V& after, V& live) {
  if (before != after) live = after;
}

template <class K, class V>
void take_changed(const std::map<K, V>& before, const std::map<K, V>& after, std::map<K, V>& live) {
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) live.erase(key);
  }
  for (const auto& [key, value] : after) {
    const auto was = before.find(key);
    if (was == before.end() || was->second != value) live[key] = value;
  }
}

}  // namespace

bool apply_change(const Config& before, const Config& after, Config& live) {
  const Config old = live;
  if (before.id != after.id || before.enc_id != after.enc_id) {
    live.id = after.id;
    live.enc_id = after.enc_id;
  }
  if (before.password != after.password || before.salt != after.salt) {
    live.password = after.password;
    live.salt = after.salt;
  }
  take_changed(before.key_pair, after.key_pair, live.key_pair);
  take_changed(before.key_confirmed, after.key_confirmed, live.key_confirmed);
  take_changed(before.keys_confirmed, after.keys_confirmed, live.keys_confirmed);
  return live != old;
}

bool apply_change(const Config2& before, const Config2& after, Config2& live) {
  const Config2 old = live;
  take_changed(before.rendezvous_server, after.rendezvous_server, live.rendezvous_server);
  take_changed(before.nat_type, after.nat_type, live.nat_type);
  take_changed(before.serial, after.serial, live.serial);
  take_changed(before.unlock_pin, after.unlock_pin, live.unlock_pin);
  take_changed(before.trusted_devices, after.trusted_devices, live.trusted_devices);
  take_changed(before.socks, after.socks, live.socks);
  take_changed(before.options, after.options, live.options);
  return live != old;
}

}  // namespace service::config::detail
