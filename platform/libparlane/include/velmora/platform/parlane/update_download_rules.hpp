#pragma once
// What a release download takes from outside, read without any I/O: the length a response header line announces,
// and whether an address lies on the update host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::parlane {

// The decimal length of a "Content-Length:" header line (name in any case, blanks around the value, the line end
// allowed); none for another header or a value that is no non-negative decimal number.
std::optional<int64_t> content_length_of(std::string_view line);

// "http://" or "https://", then exactly `host` ("host[:port]"), then "/" and the path; an empty host allows nothing.
bool on_update_host(std::string_view url, std::string_view host);

}  // namespace velmora::platform::parlane
