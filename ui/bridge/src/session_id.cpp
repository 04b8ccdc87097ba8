#include "velmora/ui/bridge/session_id.hpp"

#include "velmora/base/text_case.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::ui::bridge {

SessionId::SessionId(std::string text) : text_(velmora::ascii_lower(text)) {}

SessionId SessionId::random() { return SessionId(velmora::uuid_text(velmora::random_uuid_v4())); }

std::optional<std::array<uint8_t, 16>> SessionId::bytes() const {
  const auto parsed = velmora::parse_uuid(text_, velmora::UuidForms::Hyphenated);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace velmora::ui::bridge
