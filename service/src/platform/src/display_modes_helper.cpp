#include "service/platform/display_modes_helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/macos/exports.hpp"
#include "velmora/base/utf8.hpp"

namespace service::platform {

namespace {

constexpr std::size_t kLineLimit = 4096;

// Standard input, read for the helper alone: bytes after a line's newline stay for the next request.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its newline, at most kLineLimit + 1 bytes of it; none on a read failure, an empty
  // result at the end of input.
  std::optional<std::string> next() {
    std::string line;
    while (line.size() < kLineLimit + 1) {
      if (start_ == buffer_.size() && !fill()) {
        if (failed_) return std::nullopt;
        return line;  // the end of input: what was read, without a newline
      }
      const char c = buffer_[start_++];
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

 private:
  bool fill() {
    buffer_.resize(kLineLimit);
    start_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n > 0) {
        buffer_.resize(static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      buffer_.clear();
      // A closed standard input counts as its end.
      failed_ = n < 0 && errno != EBADF;
      return false;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

std::optional<std::uint32_t> dimension(const nlohmann::json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value < 1 || value > 16384) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool write_line(std::FILE* output, const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), output) != line.size()) return false;
  if (std::fputc('\n', output) == EOF) return false;
  return std::fflush(output) == 0;
}

}  // namespace

DisplayModeFunctions platform_display_mode_functions() {
  return DisplayModeFunctions{
      [] { return VelmoraVirtualDisplaySessionActive(); }, MacGetMode, MacGetModeNum, VelmoraMacGetModes,
      VelmoraMacSetMode, VelmoraMacRestoreMode,
  };
}

std::optional<DisplayModesRequest> parse_display_modes_request(std::string_view line) {
  if (line.empty() || line.size() > kLineLimit || line.back() != '\n' || !velmora::is_valid_utf8(line)) {
    return std::nullopt;
  }
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_number_unsigned()) return std::nullopt;
  auto action = value.find("action");
  if (action == value.end() || !action->is_string()) return std::nullopt;
  DisplayModesRequest request;
  request.id = id->get<std::uint64_t>();
  const auto& name = action->get_ref<const std::string&>();
  if (name == "get") {
    request.action = DisplayModesRequest::Action::Get;
  } else if (name == "modes") {
    request.action = DisplayModesRequest::Action::Modes;
  } else if (name == "restore") {
    request.action = DisplayModesRequest::Action::Restore;
  } else if (name == "set") {
    request.action = DisplayModesRequest::Action::Set;
    auto width = dimension(value, "width");
    auto height = dimension(value, "height");
    if (!width || !height) return std::nullopt;
    request.width = *width;
    request.height = *height;
  } else {
    return std::nullopt;
  }
  return request;
}

nlohmann::json display_mode_list(std::span<const std::uint32_t> widths, std::span<const std::uint32_t> heights,
                                 std::size_t first, std::size_t end) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = first; i < end; ++i) list.push_back({{"height", heights[i]}, {"width", widths[i]}});
  return list;
}

std::string answer_display_modes_request(const DisplayModesRequest& request, std::uint32_t display,
                                         const DisplayModeFunctions& functions) {
  nlohmann::json reply = {{"id", request.id}, {"ok", false}};
  switch (request.action) {
    case DisplayModesRequest::Action::Get: {
      std::int32_t width = 0, height = 0;
      reply["ok"] = functions.get_mode(display, &width, &height);
      reply["width"] = static_cast<std::uint32_t>(width);
      reply["height"] = static_cast<std::uint32_t>(height);
      break;
    }
    case DisplayModesRequest::Action::Set:
      reply["ok"] = functions.set_mode(display, request.width, request.height);
      break;
    case DisplayModesRequest::Action::Modes: {
      std::int32_t count = 0;
      if (!functions.get_mode_count(display, &count) || count < 1 || count > 4096) break;
      const auto n = static_cast<std::uint32_t>(count);
      std::vector<std::uint32_t> widths(n), heights(n);
      std::vector<std::uint8_t> hidpi(n);
      std::uint32_t filled = 0;
      if (!functions.get_modes(display, widths.data(), heights.data(), hidpi.data(), n, &filled) || filled > n) break;
      reply["modes"] = display_mode_list(widths, heights, 0, filled);
      reply["ok"] = true;
      break;
    }
    case DisplayModesRequest::Action::Restore:
      reply["result"] = functions.restore_mode(display);
      break;
  }
  return reply.dump();
}

boost::asio::awaitable<int> restore_at_end(std::uint32_t display, const DisplayModeFunctions& functions,
                                           velmora::async::Clock& clock) {
  std::int32_t result = functions.restore_mode(display);
  for (int call = 1; call < 6 && result == 1; ++call) {
    co_await clock.sleep_for(std::chrono::seconds(1));
    result = functions.restore_mode(display);
  }
  co_return result == 1 ? 1 : 0;
}

int run_display_modes_helper(std::uint32_t display, int input, std::FILE* output, const DisplayModeFunctions& functions,
                             velmora::async::Clock& clock) {
  if (!functions.session_active()) return 2;
  LineReader reader(input);
  for (;;) {
    auto line = reader.next();
    if (!line) break;
    auto request = parse_display_modes_request(*line);
    if (!request) break;
    if (!write_line(output, answer_display_modes_request(*request, display, functions))) break;
  }
  boost::asio::io_context io(1);
  int status = 1;
  boost::asio::co_spawn(io, restore_at_end(display, functions, clock),
                        [&](std::exception_ptr, int value) { status = value; });
  io.run();
  return status;
}

int run_display_modes_helper(std::uint32_t display) {
  return run_display_modes_helper(display, 0, stdout, platform_display_mode_functions(), velmora::async::real_clock());
}

}  // namespace service::platform
