// Fuzz target of the credential file reader: any text either fails, or reads to a store that writes out and reads
// back to the same store.

#include <cstddef>
#include <cstdint>

#include "tarnwick/credential_manager/credential_entry.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::credential_manager;
  auto parsed = parse_credential_file(velmora::testing_fuzz::text_of(data, size));
  if (!parsed) return 0;
  auto again = parse_credential_file(write_credential_file(*parsed));
  VELMORA_FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
