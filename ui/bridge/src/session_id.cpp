#include "velmora/ui/bridge/session_id.hpp"

#include "velmora/base/text_case.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::ui::bridge {

namespace {

std::optional<std::array<uint8_t, 16>> bytes_of(const std::string& text) {
  const auto parsed = velmora::parse_uuid(text, velmora::UuidForms::Hyphenated);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

SessionId::SessionId(std::string text) : text_(velmora::ascii_lower(text)), bytes_(bytes_of(text_)) {}

SessionId SessionId::random() { return SessionId(velmora::uuid_text(velmora::random_uuid_v4())); }

}  // namespace velmora::ui::bridge
