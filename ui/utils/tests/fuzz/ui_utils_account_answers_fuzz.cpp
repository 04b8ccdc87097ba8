// The account server's answers (outside input: any server the user names) through every reader: the envelope, the
// action answer, a page, the login answer and its options, and the core's answer text that carries them. Nothing
// may crash; a page's items are objects or anything the server sent, and a failure always says something.

#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::utils;
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 401, 404, 500};
  const HttpAnswer answer{kStatuses[data[0] % 4], {}, std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  if (auto object = read_object_answer(answer); !object) VELMORA_FUZZ_CHECK(!object.error().empty());
  if (auto action = read_action_answer(answer); !action) VELMORA_FUZZ_CHECK(!action.error().empty() || answer.status == 200);
  if (auto page = read_page(answer)) VELMORA_FUZZ_CHECK(page->hasTotal || page->items.empty());
  if (auto login = read_login_answer(answer)) (void)LoginResponse::fromJson(*login);
  (void)read_login_options(answer, "reason");
  if (auto poll = read_core_http_status(answer.body); poll && poll->running) VELMORA_FUZZ_CHECK(answer.body == " ");
  PageFold fold("id");
  if (auto page = read_page(answer)) {
    for (auto& item : page->items) fold.add(std::move(item));
  }
  return 0;
}
