#pragma once
// The two readers behind parse_controller_policy. Every save reads its file back, so the form the writer produces
// is read directly, without building the IPC reader's tree; any other text goes to the general reader, which alone
// decides what is refused and with which message.

#include <optional>
#include <string>
#include <string_view>

#include "service/device_auth/controller_policy.hpp"
#include "velmora/base/result.hpp"

namespace service::device_auth::detail {

// The policy of a text in exactly the layout controller_policy_text writes (members in its order, no white space,
// keys without escapes, at most kPolicyMaxDevices devices), or nothing for any other text. What it reads, the
// general reader reads to the same policy.
std::optional<Policy> read_written_policy(std::string_view text);

// The general reader: the IPC reader's tree, then the record checks. No size check of its own.
velmora::Result<Policy, std::string> read_policy_tree(std::string_view text);

}  // namespace service::device_auth::detail
