#pragma once
// The fields of a session event read straight from its JSON text, without building a tree. Almost every event the
// core sends is one flat object of texts, integers and booleans ({"name":"permission","keyboard":"true",...}); for
// those the dispatcher hands the fields to the handler as they are. Everything else (nested values, fractions and
// exponents, \u escapes, repeated keys, text that is not JSON) is left to the full JSON parser, so the fields never
// disagree with what the parser would have read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

class EventFields {
 public:
  enum class Kind : uint8_t { kText, kInteger, kTrue, kFalse, kNull };
  struct Field {
    std::string_view key;
    // The text of a kText field (escapes resolved); the JSON token of the others ("12", "true", "null").
    std::string_view value;
    Kind kind = Kind::kText;
  };

  // Reads `text` as one flat JSON object. False when the text is not one (or holds anything listed above): the
  // fields are then empty and the caller parses the text in full. The views point into `text` (texts without
  // escapes, the other tokens) or into this object, which keeps its buffer from one read to the next: the fields
  // are valid while both live and until the next read.
  bool read(std::string_view text);

  const std::vector<Field>& fields() const { return fields_; }
  const Field* find(std::string_view key) const;
  // What text_field gives for the same key of the parsed event: the text of a text field, the JSON token of any
  // other, the empty text for an absent key or null.
  std::string_view text(std::string_view key) const;
  // The event as the parser would have given it (for handlers that keep or forward the whole event).
  Json toJson() const;

 private:
  bool parse(std::string_view text);

  std::string buffer_;  // the unescaped texts of the keys and values
  std::vector<Field> fields_;
};

}  // namespace velmora::ui::models
