#pragma once
// What the configuration store asks of the machine, behind one interface.
//
// The store derives the device id, the machine key and the fingerprint from these facts and finds its files
// through the home directory, so tests replace the whole interface with `FakeSystemFacts`. Every method may be
// called from any thread and may block briefly on the file system; none of them keeps state between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::system_facts {

enum class SystemErrorKind { NotFound, Unreadable, BadFormat };

struct SystemError {
  SystemErrorKind kind;
  std::string message;
};

template <class T>
using SystemResult = velmora::Result<T, SystemError>;

// One entry of the interface list that carries a link-layer address, in the order the system lists them.
struct LinkLayerAddress {
  std::string interface_name;
  std::vector<std::uint8_t> address;  // as long as the system reports it (six bytes for Ethernet)
};

// The interface of the default route and its hardware address as text ("a1:b2:c3:d4:e5:f6").
struct DefaultRouteMac {
  std::string interface_name;
  std::string mac_address;
};

struct LogicalCpu {
  std::string brand;
  std::uint64_t frequency_hz = 0;  // the maximum frequency; 0 when it cannot be read
};

struct CpuFacts {
  std::vector<LogicalCpu> logical;            // one per logical CPU, the first one first
  std::optional<std::uint32_t> physical_cores;  // none when it cannot be read
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;

  // The HOME environment variable as set (none when unset; it may be the empty text).
  virtual std::optional<std::string> home_from_environment() = 0;
  // The home directory of the process's real user in the user database.
  virtual SystemResult<std::filesystem::path> home_of_real_user() = 0;
  virtual std::uint32_t effective_uid() = 0;
  // The name of the effective user in the user database, as stored (it may be empty or not UTF-8).
  virtual SystemResult<std::string> effective_user_name() = 0;
  // The path of the running executable, as bytes.
  virtual SystemResult<std::string> executable_path() = 0;
  // The machine's UUID in upper-case 8-4-4-4-12 form; the same for every process and user of the machine.
  virtual SystemResult<std::string> machine_uuid() = 0;
  virtual SystemResult<std::vector<LinkLayerAddress>> link_layer_addresses() = 0;
  virtual SystemResult<std::string> host_name() = 0;
  // get_default_route_mac_address() in the Linux implementation (the tools are the platform's, or the stand-ins).
  virtual SystemResult<DefaultRouteMac> default_route_mac_address() = 0;
  virtual CpuFacts cpu_facts() = 0;
  // The process's argument zero (the path it was started by); none when it has none.
  virtual std::optional<std::string> argument_zero() = 0;
};

// The process-wide facts: the Linux implementation unless a test or the stand-in platform replaced them.
std::shared_ptr<SystemFacts> system_facts();
void set_system_facts(std::shared_ptr<SystemFacts> facts);

// The interface of the default route and its hardware address, from the system's tools: `route -n get default`
// names the interface on its line holding "interface" (last word), `networksetup -getmacaddress <interface>` prints
// the address, which is taken as printed (case kept). Both run through the tool directory (VELMORA_TOOL_DIR).
// Errors: the tool could not run, its output is not UTF-8, "interface not found", "wrong mac format".
// Blocking: waits for both tools.
SystemResult<DefaultRouteMac> get_default_route_mac_address();
// The parsers of the two outputs.
SystemResult<std::string> default_route_interface(std::string_view route_output);
SystemResult<std::string> mac_address_in(std::string_view networksetup_output);

// Formats the 32 hexadecimal digits of a machine-id file as an upper-case UUID; fails on any other content.
SystemResult<std::string> machine_id_to_uuid(std::string_view machine_id_text);

}  // namespace service::system_facts
