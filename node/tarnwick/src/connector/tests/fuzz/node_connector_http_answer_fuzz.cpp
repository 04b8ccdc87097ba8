// An HTTP answer's parts over any text: the first line is read as a redirect target (its query URLs), the rest
// as a body (its lines). Lines come out non-empty and trimmed; query URLs parse again from their own text.
#include <cstddef>
#include <cstdint>

#include "tarnwick/connector/http_connector.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = velmora::testing_fuzz::text_of(data, size);
  auto nl = text.find('\n');
  auto first = text.substr(0, nl);
  if (auto target = tarnwick::tunnel::Url::parse(first)) {
    for (const auto& url : tarnwick::connector::query_urls(*target)) {
      VELMORA_FUZZ_CHECK(tarnwick::tunnel::Url::parse(url.to_string()).has_value());
    }
  }
  if (nl != std::string_view::npos) {
    for (const auto& line : tarnwick::connector::body_lines(text.substr(nl + 1))) {
      VELMORA_FUZZ_CHECK(!line.empty());
      VELMORA_FUZZ_CHECK(line.front() != ' ' && line.back() != ' ' && line.back() != '\r');
    }
  }
  return 0;
}
