// The reader of the server's signed key-exchange parameters on any verified text: it answers only for a text that
// starts with the parameter label, and what it answers, written again behind the label, reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "service/protocol/rendezvous.hpp"
#include "service/transport/key_exchange.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace service::transport;
  const std::span<const std::uint8_t> text(data, size);
  auto params = parse_key_exchange_params(std::optional<std::span<const std::uint8_t>>(text));
  if (!params) return 0;
  VELMORA_FUZZ_CHECK(size >= kParameterLabel.size());
  VELMORA_FUZZ_CHECK(std::memcmp(data, kParameterLabel.data(), kParameterLabel.size()) == 0);

  std::vector<std::uint8_t> again(kParameterLabel.begin(), kParameterLabel.end());
  const std::vector<std::uint8_t> body = service::protocol::encode_message(*params);
  again.insert(again.end(), body.begin(), body.end());
  auto reread = parse_key_exchange_params(std::optional<std::span<const std::uint8_t>>(again));
  VELMORA_FUZZ_CHECK(reread.has_value());
  VELMORA_FUZZ_CHECK(*reread == *params);
  VELMORA_FUZZ_CHECK(service::protocol::encode_message(*reread) == body);
  return 0;
}
