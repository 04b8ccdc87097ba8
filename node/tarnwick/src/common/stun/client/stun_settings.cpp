#include "tarnwick/stun_client/stun_settings.hpp"

#include <mutex>

namespace tarnwick::stun_client {
namespace {

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
StunSettings& settings() {
  static StunSettings value;  // guarded by settings_mutex()
  return value;
}

}  // namespace

StunSettings stun_settings() {
  std::lock_guard lock(settings_mutex());
  return settings();
}

void set_stun_settings(StunSettings value) {
  std::lock_guard lock(settings_mutex());
  settings() = std::move(value);
}

void install_default_txt_lookup(TxtLookup lookup) {
  std::lock_guard lock(settings_mutex());
  if (!settings().txt_lookup) settings().txt_lookup = std::move(lookup);
}

}  // namespace tarnwick::stun_client
