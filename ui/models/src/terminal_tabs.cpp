/*
 * Builds and splits the string keys that name terminal tabs, decodes the JSON request that lists
 * terminals to restore, and hands out terminal numbers. parseTerminalTabKey() builds on
 * terminalTabPeer() and checks the number as well. Malformed input comes back as an empty optional
 * or an error result.
 */
#include "velmora/ui/models/terminal_tabs.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora::ui::models {

std::string terminalTabKey(const std::string& peerId, int32_t terminalId) {
  return peerId + "_" + std::to_string(terminalId);
}

std::optional<std::string> terminalTabPeer(const std::string& key) {
  // Searching from the right lets a peer id contain underscores itself: "a_b_3" gives "a_b". An
  // underscore at position 0 would mean an empty peer id.
  const std::size_t at = key.rfind('_');
  if (at == std::string::npos || at == 0) return std::nullopt;
  return key.substr(0, at);
}

std::optional<TerminalTabKey> parseTerminalTabKey(const std::string& key,
                                                  const std::function<void(const std::string&)>& log) {
  const std::optional<std::string> peer = terminalTabPeer(key);
  if (!peer) {
    if (log) log("[TerminalTabPage] Invalid tabKey format: " + key);
    return std::nullopt;
  }
  const std::string tail = key.substr(peer->size() + 1);
  int32_t id = 0;
  const char* first = tail.data();
  const char* last = tail.data() + tail.size();
  const auto [end, error] = std::from_chars(first, last, id);
  // The whole tail has to be one int32_t: "12x" stops before the end and "99999999999" is out of
  // range, so both are refused.
  if (tail.empty() || error != std::errc() || end != last) {
    if (log) log("[TerminalTabPage] Invalid terminalId in tabKey: " + key);
    return std::nullopt;
  }
  return TerminalTabKey{*peer, id};
}

std::string terminalTabLabel(const std::string& alias, const std::string& peerId, int32_t terminalId) {
  return (alias.empty() ? peerId : alias) + " #" + std::to_string(terminalId);
}

velmora::Result<TerminalRestoreRequest, std::string> decodeTerminalRestoreRequest(const std::string& text) {
  // With exceptions off, broken text yields a discarded value, which the object test below turns
  // into the error result.
  const nlohmann::json request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return velmora::err(std::string("not a JSON object: ") + text);
  TerminalRestoreRequest decoded;
  if (auto peer = request.find("peer_id"); peer != request.end() && peer->is_string()) {
    decoded.peerId = peer->get<std::string>();
  }
  if (auto list = request.find("persistent_sessions"); list != request.end() && list->is_array()) {
    for (const nlohmann::json& item : *list) {
      if (!item.is_number_integer()) continue;
      const auto n = item.get<std::int64_t>();
      if (n >= 1 && n <= std::numeric_limits<int32_t>::max()) decoded.terminalIds.push_back(static_cast<int32_t>(n));
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: [3, 1, 3]
  // becomes [1, 3].
  std::sort(decoded.terminalIds.begin(), decoded.terminalIds.end());
  decoded.terminalIds.erase(std::unique(decoded.terminalIds.begin(), decoded.terminalIds.end()),
                            decoded.terminalIds.end());
  return decoded;
}

int32_t TerminalIdCounter::take(std::optional<int32_t> given) {
  // With next_ at 4, a given 7 moves it to 8, while a given 2 leaves it at 4.
  if (given) {
    // The counter never wraps: a number at the top leaves it there (later new terminals reuse the top number,
    // which the tab list then only selects).
    if (*given >= next_) next_ = *given == std::numeric_limits<int32_t>::max() ? *given : *given + 1;
    return *given;
  }
  const int32_t id = next_;
  if (next_ < std::numeric_limits<int32_t>::max()) ++next_;
  return id;
}

}  // namespace velmora::ui::models
