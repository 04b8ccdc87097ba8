#pragma once
// The JSON texts a session hands the core, read the way the session families use them: the local user's mouse and
// pointer messages, the product requests of session_set_common, and what the remote side says of itself in its
// peer information event. Each reader takes any text and never throws.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::platform::parlane {

// A mouse or pointer message: the JSON object it must be; none for any other text.
std::optional<nlohmann::json> read_input_message(std::string_view text);

// The request id of a product session request: the text under "request_id" of a JSON object; "" for a text that is
// no object, or an id that is no text.
std::string read_request_id(std::string_view text);

// The remote side's description of itself in a peer information event ({"name": "peer_info", ...}): those of
// "username", "hostname" and "platform" that are texts. None for a text that is no such event.
std::optional<std::map<std::string, std::string>> read_peer_info(std::string_view event_text);

}  // namespace velmora::platform::parlane
