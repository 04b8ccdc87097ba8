// Server addresses from the options and from the rendezvous server's answers, over any text: the IPv4 and IPv6
// address tests are the written patterns (checked against a regular-expression engine on short texts), a host and
// port taken apart give back the text they came from, and the WebSocket URL is the address itself or a ws:// or
// wss:// URL of an address that could be taken apart.
#include <boost/regex.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/servers.hpp"
#include "service/config/settings.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

const boost::regex& ipv4_pattern() {
  static const boost::regex pattern(
      R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
      R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:[0-9]+)?)");
  return pattern;
}

const boost::regex& ipv6_pattern() {
  static const boost::regex pattern(
      R"((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:[0-9]+))");
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  // No home: the second record loads as its default and nothing is read or written; WebSockets are allowed, so the
  // URL rule runs on every address.
  auto facts = std::make_shared<service::system_facts::FakeSystemFacts>();
  facts->real_user_home = velmora::err(service::system_facts::SystemError{
      service::system_facts::SystemErrorKind::NotFound, "no home"});
  service::system_facts::set_system_facts(facts);
  velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(
      std::filesystem::temp_directory_path() / "velmora-fuzz-server-address"));
  service::config::override_settings().set("allow-websocket", "Y");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = service::config;
  const std::string_view text = velmora::testing_fuzz::text_of(data, size);

  const bool ipv4 = config::is_ipv4_address_text(text);
  const bool ipv6 = config::is_ipv6_address_text(text);
  if (size <= 256) {
    VELMORA_FUZZ_CHECK(ipv4 == boost::regex_match(text.begin(), text.end(), ipv4_pattern()));
    VELMORA_FUZZ_CHECK(ipv6 == boost::regex_match(text.begin(), text.end(), ipv6_pattern()));
  }

  const auto parts = config::address_with_port(text);
  if (parts) {
    const auto& [host, port] = *parts;
    VELMORA_FUZZ_CHECK(port > 0);
    VELMORA_FUZZ_CHECK(text.size() > host.size() && text.starts_with(host) && text[host.size()] == ':');
    std::string_view port_text = text.substr(host.size() + 1);
    if (port_text.starts_with("+")) port_text.remove_prefix(1);
    std::int32_t read = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), read);
    VELMORA_FUZZ_CHECK(ec == std::errc() && end == port_text.data() + port_text.size() && read == port);
  }

  const std::string url = config::get_websocket_url(text);
  if (url != text) {
    VELMORA_FUZZ_CHECK(parts.has_value());
    VELMORA_FUZZ_CHECK(url.starts_with("ws://" + parts->first) || url.starts_with("wss://" + parts->first));
  }
  return 0;
}
