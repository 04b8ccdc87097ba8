#pragma once
// The argument encoders: each puts one UI value into memory the core allocated, copying its bytes in one block.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/bridge/parlane_wire.hpp"
#include "velmora/ui/bridge/session_id.hpp"

namespace velmora::ui::bridge {

class ParlanePlatform {
 public:
  explicit ParlanePlatform(std::shared_ptr<SymbolLookup> lookup);

  ParlaneWire& wire() { return wire_; }

  CoreResult<wire_uint_8_list*> api2wire_uint_8_list(std::span<const uint8_t> bytes);
  // UTF-8 without terminator; the empty text is a buffer of length 0, never a null pointer.
  CoreResult<wire_uint_8_list*> api2wire_String(const std::string& text);
  // The 16 bytes of the UUID in text order; a text that is not a UUID fails before anything is allocated.
  CoreResult<wire_uint_8_list*> api2wire_Uuid(const SessionId& id);
  // Absent: a null pointer; present: as api2wire_String.
  CoreResult<wire_uint_8_list*> api2wire_opt_String(const std::optional<std::string>& text);
  CoreResult<wire_int_32_list*> api2wire_int_32_list(const std::vector<int32_t>& values);
  CoreResult<wire_StringList*> api2wire_StringList(const std::vector<std::string>& texts);

 private:
  std::shared_ptr<SymbolLookup> lookup_;
  ParlaneWire wire_;
};

// The failure of a session id that is not a UUID, or none for a valid one.
std::optional<CoreCallError> validate_uuid(const SessionId& id);

}  // namespace velmora::ui::bridge
