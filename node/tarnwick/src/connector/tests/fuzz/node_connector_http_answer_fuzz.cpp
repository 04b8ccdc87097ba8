// An HTTP answer's parts over any text: every line is read as a header line, the first line as a redirect target
// (its query URLs), the rest as a body (its lines). Header names hold no colon and are found again whatever their
// letter case, values come without the white space around them; body lines come out non-empty and trimmed; query
// URLs parse again from their own text.
#include <cctype>
#include <cstddef>
#include <cstdint>

#include "tarnwick/connector/http_connector.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = velmora::testing_fuzz::text_of(data, size);
  tarnwick::connector::HttpResponse response;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
    tarnwick::connector::read_header_line(response, line);
    if (line.substr(0, 5) == "HTTP/" && line.find(':') == std::string_view::npos) VELMORA_FUZZ_CHECK(response.headers.empty());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const auto& [name, value] : response.headers) {
    VELMORA_FUZZ_CHECK(name.find(':') == std::string::npos);
    const std::string upper = velmora::ascii_upper(name);
    VELMORA_FUZZ_CHECK(response.header(upper).has_value());
    if (!value.empty()) {
      VELMORA_FUZZ_CHECK(value.front() != ' ' && value.front() != '\t');
      VELMORA_FUZZ_CHECK(value.back() != ' ' && value.back() != '\t' && value.back() != '\r' && value.back() != '\n');
    }
  }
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
