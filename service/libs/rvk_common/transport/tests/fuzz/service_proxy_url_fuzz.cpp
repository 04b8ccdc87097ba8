// Proxy settings and CONNECT targets from any text: host names resolve to a fixed address (no network), the
// credentials a setting carries never show in its debug form or errors, and an accepted target holds nothing that
// could break the CONNECT request's lines.

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/transport/proxy.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

velmora::Result<std::vector<boost::asio::ip::tcp::endpoint>, service::transport::IoError> offline(
    const std::string& host, std::uint16_t port) {
  if (host.size() % 3 == 0) return std::vector<boost::asio::ip::tcp::endpoint>{};
  return std::vector{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), port)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::transport;
  const auto text = velmora::testing_fuzz::text_of(data, size);
  auto proxy = Proxy::parse_url(text, 1000, offline);
  if (proxy) {
    // The debug form never depends on the password: the same setting with another password reads the same (a
    // search for the password's text would also hit a password that is a piece of the form's own wording).
    if (proxy->endpoint.credentials) {
      Proxy other = *proxy;
      const char replacement = proxy->endpoint.credentials->password == "x" ? 'y' : 'x';
      other.endpoint.credentials->password.assign(1, replacement);
      VELMORA_FUZZ_CHECK(proxy->debug() == other.debug());
    }
    VELMORA_FUZZ_CHECK(proxy->endpoint.host.find_first_of("@\r\n ") == std::string::npos);
  } else {
    VELMORA_FUZZ_CHECK(!proxy.error().message().empty());
  }
  auto target = parse_proxy_target(text);
  if (target) {
    const std::string host = connect_host_text(*target);
    for (unsigned char c : host) VELMORA_FUZZ_CHECK(c > 0x20 && c != 0x7f);
    VELMORA_FUZZ_CHECK(target->port != 0);
  }
  return 0;
}
