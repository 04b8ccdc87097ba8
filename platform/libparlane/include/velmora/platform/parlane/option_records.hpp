#pragma once
// The JSON records the main window's calls hand the core, read the way their handlers use them: the hardware ids of
// trusted devices to forget, a filter of peer ids, the product's pairing request and account list, the caches of
// the account's address book and groups, and the headers of a request to the account server. Each reader takes any
// text and never throws.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/bytes.hpp"

namespace velmora::platform::parlane {

// The hardware ids of main_remove_trusted_devices: a JSON array whose members are arrays of byte values (integers
// 0 to 255). A member of another form is passed over; a text that is no array names no id.
std::vector<velmora::Bytes> read_hardware_ids(std::string_view text);

// A filter of peer ids: the texts of a JSON array (other members passed over); none for a text that is no array.
std::optional<std::vector<std::string>> read_peer_id_filter(std::string_view text);

// A pairing by address and code ({"address", "code"}): true when both are texts that are not empty.
bool is_complete_pair_request(std::string_view text);

// The product's account list: the JSON text of the array, as the core keeps it; none for a text that is no array.
std::optional<std::string> read_account_list(std::string_view text);

// A cache of the address book or the groups: true when the text is a JSON object.
bool is_cache_object(std::string_view text);

// The headers of a request: the JSON object, in the order sent; none for a text that is no object.
std::optional<nlohmann::ordered_json> read_request_headers(std::string_view text);

}  // namespace velmora::platform::parlane
