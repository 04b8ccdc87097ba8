#pragma once
// The tabs of a terminal window: one per remote terminal, keyed by the peer and the terminal's number in the
// window ("<peer>_<n>"), labelled with the peer's alias (or id) and the number, numbered by a counter that only
// grows and jumps past every number it is handed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::ui::models {

struct TerminalTabKey {
  std::string peerId;
  int32_t terminalId = 0;
  bool operator==(const TerminalTabKey&) const = default;
};

std::string terminalTabKey(const std::string& peerId, int32_t terminalId);

// The last "_" splits the key; it must not be the first character and the rest must be a decimal int32. A key
// that does not parse is logged (when a log is given) and yields none.
std::optional<TerminalTabKey> parseTerminalTabKey(const std::string& key,
                                                  const std::function<void(const std::string&)>& log = {});

// The peer part of a key (before its last "_", which is not the first character); none without one. Used to find
// a peer's tabs without logging every other window's key.
std::optional<std::string> terminalTabPeer(const std::string& key);

// "<alias or peer> #<n>".
std::string terminalTabLabel(const std::string& alias, const std::string& peerId, int32_t terminalId);

// A "restore_terminal_sessions" request ({"peer_id", "persistent_sessions"}): the peer (empty: the selected tab's)
// and the terminal numbers to restore, ascending without repeats; entries that are not numbers from 1 to the int32
// top are left out. Text that is not a JSON object is refused with the reason.
struct TerminalRestoreRequest {
  std::string peerId;
  std::vector<int32_t> terminalIds;
};
velmora::Result<TerminalRestoreRequest, std::string> decodeTerminalRestoreRequest(const std::string& text);

class TerminalIdCounter {
 public:
  // The number of a new terminal: the given one (the counter then goes past it when it is not below), else the
  // next free one.
  int32_t take(std::optional<int32_t> given = std::nullopt);
  int32_t next() const { return next_; }

 private:
  int32_t next_ = 1;
};

}  // namespace velmora::ui::models
