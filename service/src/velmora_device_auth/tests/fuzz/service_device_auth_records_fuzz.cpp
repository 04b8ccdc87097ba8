// The readers of the removal request, the grant store and the allowed-accounts option with any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/device_auth/allowed_accounts.hpp"
#include "service/device_auth/device_grants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto removal = service::device_auth::parse_removal(text);
  if (removal && (removal->address.size() > 512 || removal->key.size() > 128)) std::abort();
  const std::string status = service::device_auth::device_auth_status_json_of(text);
  if (status.empty() || status.front() != '{' || status.back() != '}') std::abort();
  (void)service::device_auth::parse_allowed_accounts(text);
  return 0;
}
