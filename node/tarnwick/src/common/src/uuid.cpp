/*
 * Wraps library UUID helpers in the Uuid type; text that fails to parse returns early through
 * VELMORA_TRY, before a Uuid is built.
 */
#include "tarnwick/common/uuid.hpp"

namespace tarnwick::common {

velmora::Result<Uuid, UuidParseError> Uuid::parse(std::string_view text) {
  VELMORA_TRY(const velmora::UuidBytes bytes, velmora::parse_uuid(text));
  return Uuid{bytes};
}

Uuid Uuid::new_v4() { return Uuid{velmora::random_uuid_v4()}; }

std::string to_string(const Uuid& uuid) { return velmora::uuid_text(uuid.bytes); }

}  // namespace tarnwick::common
