// The system resolver configuration and the hosts file, as the process resolver reads them when it is built: any
// text gives either no configuration or name servers without a scope and options inside the system reader's
// bounds, and a hosts table of lower-case names, each with addresses listed once.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tarnwick/dns/resolver_config.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmora::testing_fuzz::text_of(data, size);
  if (auto config = tarnwick::dns::parse_resolv_conf(text)) {
    VELMORA_FUZZ_CHECK(!config->name_servers.empty());
    for (const auto& server : config->name_servers) {
      VELMORA_FUZZ_CHECK(!server.is_v6() || server.to_v6().scope_id() == 0);
    }
    const auto& options = config->options;
    VELMORA_FUZZ_CHECK(options.timeout == std::chrono::milliseconds(5000) ||
                       (options.timeout >= std::chrono::seconds(1) && options.timeout <= std::chrono::seconds(30)));
    VELMORA_FUZZ_CHECK(options.attempts >= 1 && options.attempts <= 5);
    VELMORA_FUZZ_CHECK(options.ndots >= 0 && options.ndots <= 15);
  }
  for (const auto& [name, addresses] : tarnwick::dns::parse_hosts(text)) {
    VELMORA_FUZZ_CHECK(!name.empty() && !addresses.empty());
    VELMORA_FUZZ_CHECK(name.find_first_of(" \t\r\n#ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      VELMORA_FUZZ_CHECK(std::count(addresses.begin(), addresses.end(), addresses[i]) == 1);
    }
  }
  return 0;
}
