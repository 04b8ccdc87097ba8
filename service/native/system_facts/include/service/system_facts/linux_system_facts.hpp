#pragma once
// The Linux implementation of `SystemFacts`: getpwuid_r, /proc/self/exe, /etc/machine-id, getifaddrs (AF_PACKET),
// gethostname, the route and networksetup tools (get_default_route_mac_address), /proc/cpuinfo and /sys/devices/system/cpu.

#include "service/system_facts/system_facts.hpp"

namespace service::system_facts {

struct LinuxRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
};

class LinuxSystemFacts final : public SystemFacts {
 public:
  // The roots let tests read fixture trees in place of the machine's own.
  explicit LinuxSystemFacts(LinuxRoots roots = {});

  std::optional<std::string> home_from_environment() override;
  SystemResult<std::filesystem::path> home_of_real_user() override;
  std::uint32_t effective_uid() override;
  SystemResult<std::string> effective_user_name() override;
  SystemResult<std::string> executable_path() override;
  SystemResult<std::string> machine_uuid() override;
  SystemResult<std::vector<LinkLayerAddress>> link_layer_addresses() override;
  SystemResult<std::string> host_name() override;
  SystemResult<DefaultRouteMac> default_route_mac_address() override;
  CpuFacts cpu_facts() override;
  std::optional<std::string> argument_zero() override;

 private:
  LinuxRoots roots_;
};

}  // namespace service::system_facts
