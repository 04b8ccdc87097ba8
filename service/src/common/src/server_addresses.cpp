#include "service/common/server_addresses.hpp"

#include <map>
#include <mutex>

#include "service/config/config.hpp"
#include "service/tools/tools.hpp"
#include "service/config/servers.hpp"
#include "service/config/settings.hpp"
#include "service/platform_paths/platform_paths.hpp"
#include "velmora/base/utf8.hpp"

namespace service::common {

using tools::run_tool;
using tools::split_fields;
using tools::split_lines;

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_special_scheme(std::string scheme) {
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// What may follow the host of a URL: nothing, or ":" and a port of decimal digits (none at all is allowed) whose
// value is at most 65535. Anything else makes the text no URL.
bool is_url_port(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() != ':') return false;
  std::uint32_t value = 0;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The characters that no host of a URL may hold.
constexpr std::string_view kForbiddenHostCharacters("\0\t\n\r #/:<>?@[\\]^|", 17);

// "%" and two hexadecimal digits become that byte; any other "%" stays.
std::string percent_decoded(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The host of a URL as the URL rules give it (domain names percent-decoded and in lower case), or none when the
// text has no scheme, the URL no host, or its host or port is no host or port. An IPv6 literal keeps its brackets.
std::optional<std::string> url_host(std::string_view input) {
  // As a URL parser reads it: without the C0 controls and spaces around it, and without tabs and line breaks.
  const auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_blank(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_blank(input.back())) input.remove_suffix(1);
  std::string cleaned;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::string_view text = cleaned;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char c : scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  const bool special = is_special_scheme(std::string(scheme));
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
  }
  rest = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  std::string_view port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(0, close + 1));
    port = rest.substr(close + 1);
  } else {
    const auto colon_at = rest.find(':');
    host = std::string(rest.substr(0, colon_at));
    if (colon_at != std::string_view::npos) port = rest.substr(colon_at);
  }
  if (host.empty() || !is_url_port(port)) return std::nullopt;
  if (host.front() == '[') return host;
  if (!special) {
    // An opaque host keeps its case.
    if (host.find_first_of(kForbiddenHostCharacters) != std::string::npos) return std::nullopt;
    return host;
  }
  std::string domain = percent_decoded(host);
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%' || kForbiddenHostCharacters.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // A name with other than ASCII letters would need the international-name mapping; it is taken as written, so it
  // never equals an ASCII domain.
  return domain;
}

}  // namespace

std::string get_builtin_option(std::string_view key) { return config::builtin_settings().get(key).value_or(""); }

std::string get_cached_option(std::string_view key) {
  static std::mutex snapshot_mutex;
  static std::optional<std::map<std::string, std::string>> snapshot;  // guarded by snapshot_mutex
  std::lock_guard lock(snapshot_mutex);
  if (!snapshot) snapshot = config::Config::get_options();
  auto found = snapshot->find(std::string(key));
  return found == snapshot->end() ? std::string() : found->second;
}

std::string api_address_with_port(std::string_view address) {
  auto parsed = config::address_with_port(address);
  if (!parsed) return std::string(address);
  // An IPv6 host keeps its brackets, so both forms are the host, ":" and the lowered port.
  return parsed->first + ":" + std::to_string(parsed->second - 2);
}

std::optional<std::pair<std::string, std::int32_t>> parse_host_port(std::string_view address) {
  return config::address_with_port(address);
}

std::string get_api_server(std::string_view api, std::string_view custom) {
  if (config::Config::no_register_device()) return {};
  std::string candidate;
  if (!api.empty()) {
    candidate = std::string(api);
  } else if (!custom.empty()) {
    const std::string lowered = api_address_with_port(custom);
    candidate = lowered != custom ? "http://" + lowered : "http://" + std::string(custom) + ":" + std::to_string(kApiPort);
  } else {
    candidate = std::string(kPublicApiServer);
  }
  if (candidate.ends_with("/")) candidate.pop_back();
  if (candidate.size() >= 6 && candidate.starts_with("https") && candidate.ends_with(":21114") &&
      get_builtin_option("allow-https-21114") != "Y") {
    for (auto at = candidate.find(":21114"); at != std::string::npos; at = candidate.find(":21114", at)) {
      candidate.erase(at, 6);
    }
  }
  return candidate;
}

bool is_official_public_server(std::string_view address) {
  auto host = url_host(address);
  if (!host) host = url_host("http://" + std::string(address));
  if (!host) return false;
  std::string_view name = *host;
  if (name.ends_with(".")) name.remove_suffix(1);
  const std::string suffix = "." + std::string(kOfficialPublicDomain);
  return name == kOfficialPublicDomain || name.ends_with(suffix);
}

std::string get_console_owner(std::string_view flag) {
  const std::string console = platform_paths::PlatformPaths::current()->resolve("/dev/console").string();
  auto output = run_tool("ls", {std::string(flag), console});
  if (!output) return {};
  const std::string text = velmora::to_utf8_lossy(output->out);
  for (std::string_view line : split_lines(text)) {
    const auto fields = split_fields(line);
    if (fields.size() >= 3) return std::string(fields[2]);
  }
  return {};
}

}  // namespace service::common
