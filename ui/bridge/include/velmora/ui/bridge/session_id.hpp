#pragma once
// A session id: a version-4 UUID that names one session in the core, kept as its lower-case text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::ui::bridge {

class SessionId {
 public:
  // Any text; whether it is a valid UUID is checked when it is sent to the core.
  explicit SessionId(std::string text);
  static SessionId random();

  const std::string& text() const { return text_; }
  // The 16 bytes in the order of the text (each pair of hexadecimal digits one byte), or none for a text that is
  // not a UUID in its 8-4-4-4-12 form. Read once, with the text: every call into the core for a session sends them
  // (three calls a frame).
  const std::optional<std::array<uint8_t, 16>>& bytes() const { return bytes_; }

  friend bool operator==(const SessionId&, const SessionId&) = default;
  friend auto operator<=>(const SessionId&, const SessionId&) = default;

 private:
  std::string text_;
  std::optional<std::array<uint8_t, 16>> bytes_;  // follows from text_
};

}  // namespace velmora::ui::bridge
