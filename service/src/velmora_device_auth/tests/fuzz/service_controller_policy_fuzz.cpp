// The policy reader with any bytes: a policy read back from its written form is the same policy, and whatever the
// reader of the written layout takes, the general reader reads to the same policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/device_auth/controller_policy.hpp"
#include "service/device_auth/policy_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto direct = service::device_auth::detail::read_written_policy(text)) {
    auto general = service::device_auth::detail::read_policy_tree(text);
    if (!general || !(*general == *direct)) std::abort();
  }
  auto policy = service::device_auth::parse_controller_policy(text);
  if (!policy) return 0;
  auto again = service::device_auth::parse_controller_policy(service::device_auth::controller_policy_text(*policy));
  if (!again || !(*again == *policy)) std::abort();
  return 0;
}
