#pragma once
// The virtual-display owner's standard output as the client reads it: bytes in pieces of any size, each complete
// line (up to and including a line feed) taken out in order and read as one JSON value. The wait for the owner
// is over at its ready line, at the phase "failed", at a line that is not a JSON value, or when more than
// 32,768 bytes are pending; every other value is passed over.
//
// Threads: one reader per wait, used by one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace service::platform_macos {

// How the wait ended: the ready line's value, or the failure's text.
struct OwnerPhaseOutcome {
  std::optional<nlohmann::json> ready;
  std::string failure;
};

// What the ready line says of the display the owner made: its id when it is an integer from 1 to 4294967295 (none
// for any other value, or none at all), and its modes, the value of "modes" as given (null without one). Takes any
// JSON value and never throws.
struct OwnerReadyDisplay {
  std::optional<std::uint32_t> display_id;
  nlohmann::json modes;
};
OwnerReadyDisplay read_ready_display(const nlohmann::json& ready);

class OwnerPhaseReader {
 public:
  // Takes the next bytes read; the outcome once the wait is over, none while more bytes are needed (bytes after
  // the last line feed stay for the next call). Call no more after an outcome.
  std::optional<OwnerPhaseOutcome> feed(std::string_view bytes);
  // The bytes of an unfinished line.
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace service::platform_macos
