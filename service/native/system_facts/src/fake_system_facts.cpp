#include "rvk/native/fake_system_facts.hpp"

namespace rvk::native {

std::optional<std::string> FakeSystemFacts::home_from_environment() {
  std::lock_guard lock(fields_mutex);
  return home_env;
}

SystemResult<std::filesystem::path> FakeSystemFacts::home_of_real_user() {
  std::lock_guard lock(fields_mutex);
  return real_user_home;
}

SystemResult<std::string> FakeSystemFacts::effective_user_name() {
  std::lock_guard lock(fields_mutex);
  return user_name;
}

SystemResult<std::string> FakeSystemFacts::executable_path() {
  std::lock_guard lock(fields_mutex);
  return exe_path;
}

SystemResult<std::string> FakeSystemFacts::machine_uuid() {
  ++uuid_reads;
  std::lock_guard lock(fields_mutex);
  return uuid;
}

SystemResult<std::vector<LinkLayerAddress>> FakeSystemFacts::link_layer_addresses() {
  std::lock_guard lock(fields_mutex);
  return links;
}

SystemResult<std::string> FakeSystemFacts::host_name() {
  std::lock_guard lock(fields_mutex);
  return hostname;
}

SystemResult<DefaultRouteMac> FakeSystemFacts::default_route_mac_address() {
  std::lock_guard lock(fields_mutex);
  return route_mac;
}

CpuFacts FakeSystemFacts::cpu_facts() {
  std::lock_guard lock(fields_mutex);
  return cpus;
}

std::optional<std::string> FakeSystemFacts::argument_zero() {
  std::lock_guard lock(fields_mutex);
  return arg0;
}

}  // namespace rvk::native
