// The account server's answers to a provider sign-in: byte 0 picks the reader (even: the start, odd: a query),
// bytes 1-2 the HTTP status (an odd byte 1 means 200), the rest is the body. What a reader accepts must hold what
// the core relies on.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parlane_core/account_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const long status = (data[1] & 1) != 0 ? 200 : (static_cast<long>(data[1]) << 8 | data[2]) % 600;
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  (void)velmora::platform::parlane::account_server_failure(status, body);
  if ((data[0] & 1) == 0) {
    auto start = velmora::platform::parlane::read_sign_in_start(status, body);
    if (start && (start->code.empty() || !(start->url.starts_with("http://") || start->url.starts_with("https://")))) {
      std::abort();
    }
  } else {
    auto query = velmora::platform::parlane::read_sign_in_query(status, body);
    if (query && query->done) {
      const auto& answer = query->login_answer;
      if (!answer.is_object() || !answer["access_token"].is_string() ||
          answer["access_token"].get<std::string>().empty()) {
        std::abort();
      }
      (void)answer.dump();
    }
  }
  return 0;
}
