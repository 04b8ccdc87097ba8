#include "service/config/testing.hpp"

#include "service/config/app_name.hpp"
#include "service/config/settings.hpp"
#include "state.hpp"

namespace service::config::testing {

void wait_for_background_stores() {
  auto& stores = detail::background_stores();
  std::unique_lock lock(stores.mutex);
  stores.finished.wait(lock, [&] { return stores.running == 0; });
}

void reset_config_store() {
  wait_for_background_stores();
  set_app_name(kInitialAppName);
  detail::config_cell().reset();
  detail::config2_cell().reset();
  detail::local_config_cell().reset();
  {
    auto& cache = detail::key_pair_cache();
    std::lock_guard lock(cache.mutex);
    cache.pair.reset();
  }
  {
    auto& cache = detail::trusted_devices_cache();
    std::unique_lock lock(cache.mutex);
    cache.loaded = false;
    cache.devices.clear();
  }
  detail::reset_machine_uid();
  detail::reset_temporary_password();
  detail::reset_fingerprint();
  detail::reset_logging_setup();
  for (SettingsMap* map : {&override_settings(), &default_settings(), &builtin_settings(), &local_override_settings(),
                           &local_default_settings(), &override_display_settings(), &default_display_settings(),
                           &preset_settings()}) {
    map->clear();
  }
}

}  // namespace service::config::testing
