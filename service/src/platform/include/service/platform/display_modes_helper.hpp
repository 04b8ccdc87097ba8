#pragma once
// The display-modes helper (`service --velmora-display-modes <display>`): JSON-line requests on standard input,
// one JSON-line answer each on standard output, over the display-mode functions of the one display it was
// started for. When its input ends, or anything goes wrong, it puts the display back into the mode it had and
// exits.
//
// Threads: runs on the calling thread; the end's waits (1 s between restore attempts) run on the Clock handed in.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "velmora/async/clock.hpp"

namespace service::platform {

// The display-mode functions the helper calls (the exported platform functions by default).
struct DisplayModeFunctions {
  std::function<bool()> session_active;
  std::function<bool(std::uint32_t, std::int32_t*, std::int32_t*)> get_mode;
  std::function<bool(std::uint32_t, std::int32_t*)> get_mode_count;
  std::function<bool(std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint8_t*, std::uint32_t, std::uint32_t*)>
      get_modes;
  std::function<bool(std::uint32_t, std::uint32_t, std::uint32_t)> set_mode;
  std::function<std::int32_t(std::uint32_t)> restore_mode;
};
DisplayModeFunctions platform_display_mode_functions();

// One well-formed request.
struct DisplayModesRequest {
  std::uint64_t id = 0;
  enum class Action { Get, Set, Modes, Restore } action = Action::Get;
  std::uint32_t width = 0, height = 0;  // "set" only
};

// The request a line (with its newline) holds; none for a line that ends the helper.
std::optional<DisplayModesRequest> parse_display_modes_request(std::string_view line);

// The mode list of the index range [first, end): {"height", "width"} objects in the lists' order.
nlohmann::json display_mode_list(std::span<const std::uint32_t> widths, std::span<const std::uint32_t> heights,
                                 std::size_t first, std::size_t end);

// The answer to one request (members in ascending byte order, compact, without the newline).
std::string answer_display_modes_request(const DisplayModesRequest& request, std::uint32_t display,
                                         const DisplayModeFunctions& functions);

// The end: restore, and while that answers 1, wait 1 s and try again, 6 calls in all; status 1 when the display
// is still not back, else 0.
boost::asio::awaitable<int> restore_at_end(std::uint32_t display, const DisplayModeFunctions& functions,
                                           velmora::async::Clock& clock);

// The whole helper on `input` (a descriptor) and `output`; returns the exit status (2 when the session check
// fails, before anything is read).
int run_display_modes_helper(std::uint32_t display, int input, std::FILE* output, const DisplayModeFunctions& functions,
                             velmora::async::Clock& clock);
// The role on standard input and output with the platform's functions and the real clock.
int run_display_modes_helper(std::uint32_t display);

}  // namespace service::platform
