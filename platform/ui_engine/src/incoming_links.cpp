/*
 * Passes each incoming link to the registered listeners and tests whether a text starts with a URI
 * scheme. Listeners carry a numeric id, by which delivery and unsubscribing find them after the
 * list has changed.
 */
#include "velmora/platform/ui_engine/incoming_links.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::platform::ui_engine {

void IncomingLinksPlugin::deliver(const IncomingLink& link) {
  // Listeners may change the list while it is walked; one added during a delivery first hears the
  // next link.
  const auto snapshot = listeners_;
  for (const auto& entry : snapshot) {
    // A listener removed by an earlier one during this delivery is not called.
    const int id = entry.first;
    const bool still = std::any_of(listeners_.begin(), listeners_.end(), [id](const auto& e) { return e.first == id; });
    if (still) entry.second(link);
  }
}

runtime::Subscription IncomingLinksPlugin::listen(std::function<void(const IncomingLink&)> listener) {
  const int id = next_++;
  listeners_.emplace_back(id, std::move(listener));
  // A subscription may outlive the plug-in; the expired pointer then keeps it from touching this.
  std::weak_ptr<bool> alive = alive_;
  return runtime::Subscription([this, alive, id] {
    if (alive.expired()) return;
    std::erase_if(listeners_, [id](const auto& e) { return e.first == id; });
  });
}

// Checks only the part before the first colon: "a+b:x" passes, "1a:x" and ":x" do not.
bool looks_like_uri(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace velmora::platform::ui_engine
