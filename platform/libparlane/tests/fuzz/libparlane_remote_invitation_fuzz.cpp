// A pasted invitation is any text the user brings from elsewhere. What the reader accepts names a network and a
// TCP listener, writes back to a text that reads the same, and its masked form holds nothing of the secret.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/platform/parlane/remote_node.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace velmora::platform::parlane;
  const std::string masked = masked_invitation(text);
  if (masked != "VL1-***" && masked != "***") std::abort();
  auto invitation = read_remote_invitation(text);
  if (!invitation) return 0;
  if (invitation->network.name.empty() || invitation->network.secret.empty() ||
      !invitation->address.starts_with("tcp://")) {
    std::abort();
  }
  auto again = read_remote_invitation(remote_invitation_text(*invitation));
  if (!again || again->network.name != invitation->network.name || again->network.secret != invitation->network.secret ||
      again->address != invitation->address) {
    std::abort();
  }
  return 0;
}
