/*
 * Holds two text checks for downloads: reading the length out of a response header line, and
 * deciding whether a URL lies on a given host. Both work on the text alone and keep no state.
 */
#include "velmora/platform/parlane/update_download_rules.hpp"

#include <limits>

namespace velmora::platform::parlane {

std::optional<int64_t> content_length_of(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  int64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, so the sum cannot overflow: with 922337203685477580 collected, a
    // further digit 7 gives the largest int64_t and is taken, while 8 is refused.
    if (total > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

bool on_update_host(std::string_view url, std::string_view host) {
  if (host.empty()) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The slash must follow the host directly, so for host "h" a URL going on with "hx/" does not
    // match. The size test comes first and keeps that last index in range.
    if (url.size() > scheme.size() + host.size() && url.substr(0, scheme.size()) == scheme &&
        url.substr(scheme.size(), host.size()) == host && url[scheme.size() + host.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::platform::parlane
