// The port-forward page's readers over any text: the peer's stored configuration and a port field. A decoded
// list encodes back to the same rules, and a parsed port field is a decimal number that reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/port_forward_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto rules = decodePortForwards(text)) {
    Json list = Json::array();
    for (const PortForwardRule& rule : *rules) {
      VELMORA_FUZZ_CHECK(rule.localPort >= 0 && rule.localPort <= 65535 && rule.remotePort >= 0 &&
                         rule.remotePort <= 65535);
      list.push_back(Json::array({rule.localPort, rule.remoteHost, rule.remotePort}));
    }
    std::vector<std::string> skipped;
    auto again = decodePortForwards(Json{{"port_forwards", list}}.dump(), &skipped);
    VELMORA_FUZZ_CHECK(again && *again == *rules && skipped.empty());
  }
  if (auto port = parsePortField(text)) {
    VELMORA_FUZZ_CHECK(parsePortField(std::to_string(*port)) == port);
    VELMORA_FUZZ_CHECK(text.find_first_of("0123456789") != std::string::npos);
  }
  return 0;
}
