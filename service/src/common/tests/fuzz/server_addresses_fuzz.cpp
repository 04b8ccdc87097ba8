// The readers of server addresses with any text: the URL host of the official-server test, the host and port
// splitter, and the API server built from either argument.
#include <cstdint>
#include <string_view>

#include "service/common/server_addresses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  service::common::is_official_public_server(text);
  service::common::parse_host_port(text);
  service::common::api_address_with_port(text);
  service::common::get_api_server(text, "");
  service::common::get_api_server("", text);
  return 0;
}
