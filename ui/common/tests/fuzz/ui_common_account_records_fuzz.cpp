// The account server's records (outside input: any server the user names): peers, users, devices and groups.
// Nothing may crash, a peer that decodes reads back as itself from its full form, and reading a peer out of a
// value it may consume gives what reading it from a kept one gives (the same peer or the same failure).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/rvks/account_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::common::rvks;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text, nullptr, false);
  if (object.is_discarded()) return 0;
  {
    const auto kept = Peer::fromJson(object);
    nlohmann::ordered_json copy = object;
    const auto taken = Peer::fromJson(std::move(copy));
    VELMORA_FUZZ_CHECK(kept.has_value() == taken.has_value());
    if (kept && taken) VELMORA_FUZZ_CHECK(*kept == *taken);
    if (!kept && !taken) VELMORA_FUZZ_CHECK(kept.error() == taken.error());
  }
  if (auto peer = Peer::fromJson(object)) {
    auto again = Peer::fromJson(peer->toJson());
    VELMORA_FUZZ_CHECK(again.has_value() && *again == *peer);
    (void)Peer::fromJson(peer->toCustomJson(true));
    (void)Peer::fromJson(peer->toGroupCacheJson());
  }
  if (auto user = UserPayload::fromJson(object)) (void)UserPayload::fromJson(user->toJson());
  if (auto device = PeerPayload::fromJson(object)) (void)PeerPayload::toPeer(*device);
  (void)DeviceGroupPayload::fromJson(object);
  return 0;
}
