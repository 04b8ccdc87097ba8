// The switch-grant reply reader over any body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/rvks_http/switch_grant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)service::rvks_http::read_switch_grant_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
