#include "tarnwick/dns/resolver_config.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "velmora/base/text_case.hpp"

namespace tarnwick::dns {
namespace {

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string_view strip_comment(std::string_view line) {
  std::size_t hash = line.find_first_of("#;");
  return hash == std::string_view::npos ? line : line.substr(0, hash);
}

std::optional<int> option_value(std::string_view word, std::string_view name) {
  if (word.size() <= name.size() || word.substr(0, name.size()) != name) return std::nullopt;
  int value = 0;
  auto rest = word.substr(name.size());
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    f(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::optional<SystemResolverConfig> parse_resolv_conf(std::string_view text) {
  SystemResolverConfig config;
  for_each_line(text, [&](std::string_view line) {
    auto words = words_of(strip_comment(line));
    if (words.empty()) return;
    if (words[0] == "nameserver" && words.size() >= 2) {
      boost::system::error_code ec;
      // A scoped IPv6 server ("fe80::1%eth0") cannot be written in the server list; such a line is skipped.
      auto address = boost::asio::ip::make_address(std::string(words[1]), ec);
      if (!ec && !(address.is_v6() && address.to_v6().scope_id() != 0)) config.name_servers.push_back(address);
    } else if (words[0] == "options") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        // Out-of-range values are clamped the way the system's own reader clamps them.
        if (auto v = option_value(words[i], "timeout:")) config.options.timeout = std::chrono::seconds(std::clamp(*v, 1, 30));
        if (auto v = option_value(words[i], "attempts:")) config.options.attempts = std::clamp(*v, 1, 5);
        if (auto v = option_value(words[i], "ndots:")) config.options.ndots = std::clamp(*v, 0, 15);
      }
    }
  });
  if (config.name_servers.empty()) return std::nullopt;
  return config;
}

std::optional<SystemResolverConfig> read_resolv_conf(const std::string& path) {
  bool ok = false;
  std::string text = read_file(path, ok);
  if (!ok) return std::nullopt;
  return parse_resolv_conf(text);
}

HostsTable parse_hosts(std::string_view text) {
  HostsTable table;
  for_each_line(text, [&](std::string_view line) {
    std::size_t hash = line.find('#');
    auto words = words_of(hash == std::string_view::npos ? line : line.substr(0, hash));
    if (words.size() < 2) return;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(words[0]), ec);
    if (ec) return;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string name = velmora::ascii_lower(words[i]);
      auto& list = table[name];
      if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
    }
  });
  return table;
}

HostsTable read_hosts(const std::string& path) {
  bool ok = false;
  std::string text = read_file(path, ok);
  if (!ok) return {};
  return parse_hosts(text);
}

}  // namespace tarnwick::dns
