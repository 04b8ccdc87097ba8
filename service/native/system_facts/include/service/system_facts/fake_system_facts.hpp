#pragma once
// A `SystemFacts` whose answers are plain fields, for tests (header-only). A field holding an error makes that call fail.
// The calls only copy the fields; a test changes them while no thread of the code under test is asking.

#include <atomic>

#include "service/system_facts/system_facts.hpp"

namespace service::system_facts {

class FakeSystemFacts final : public SystemFacts {
 public:
  std::optional<std::string> home_env;
  SystemResult<std::filesystem::path> real_user_home = std::filesystem::path("/home/fake");
  std::uint32_t euid = 501;
  SystemResult<std::string> user_name = std::string("fake");
  SystemResult<std::string> exe_path = std::string("/usr/local/bin/service");
  SystemResult<std::string> uuid = std::string("00000000-0000-4000-8000-000000000001");
  SystemResult<std::vector<LinkLayerAddress>> links = std::vector<LinkLayerAddress>{};
  SystemResult<std::string> hostname = std::string("fake-host");
  SystemResult<DefaultRouteMac> route_mac =
      velmora::err(SystemError{SystemErrorKind::NotFound, "interface not found"});
  CpuFacts cpus;
  std::optional<std::string> arg0 = std::string("/usr/local/bin/service");

  std::atomic<int> uuid_reads{0};  // how often machine_uuid() was asked

  std::optional<std::string> home_from_environment() override { return home_env; }
  SystemResult<std::filesystem::path> home_of_real_user() override { return real_user_home; }
  std::uint32_t effective_uid() override { return euid; }
  SystemResult<std::string> effective_user_name() override { return user_name; }
  SystemResult<std::string> executable_path() override { return exe_path; }
  SystemResult<std::string> machine_uuid() override {
    ++uuid_reads;
    return uuid;
  }
  SystemResult<std::vector<LinkLayerAddress>> link_layer_addresses() override { return links; }
  SystemResult<std::string> host_name() override { return hostname; }
  SystemResult<DefaultRouteMac> default_route_mac_address() override { return route_mac; }
  CpuFacts cpu_facts() override { return cpus; }
  std::optional<std::string> argument_zero() override { return arg0; }
};

}  // namespace service::system_facts
