#include "service/system_facts/system_facts.hpp"

#include <mutex>

#include "service/system_facts/linux_system_facts.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/uuid.hpp"

namespace service::system_facts {

namespace {

struct CurrentFacts {
  std::mutex mutex;
  std::shared_ptr<SystemFacts> facts;
};

CurrentFacts& current_facts() {
  static CurrentFacts instance;
  return instance;
}

}  // namespace

std::shared_ptr<SystemFacts> system_facts() {
  auto& cell = current_facts();
  std::lock_guard lock(cell.mutex);
  if (!cell.facts) cell.facts = std::make_shared<LinuxSystemFacts>();
  return cell.facts;
}

void set_system_facts(std::shared_ptr<SystemFacts> facts) {
  auto& cell = current_facts();
  std::lock_guard lock(cell.mutex);
  cell.facts = std::move(facts);
}

SystemResult<std::string> machine_id_to_uuid(std::string_view text) {
  // The file's line end (white space after the digits) does not count.
  text = text.substr(0, text.find_last_not_of(velmora::kAsciiWhitespace) + 1);
  if (text.size() != 32) {
    return velmora::err(SystemError{SystemErrorKind::BadFormat, "machine id is not 32 hexadecimal digits"});
  }
  const auto bytes = velmora::from_hex(text);
  if (!bytes) {
    return velmora::err(SystemError{SystemErrorKind::BadFormat, "machine id holds a non-hexadecimal character"});
  }
  return velmora::ascii_upper(velmora::uuid_text(std::span<const std::uint8_t, 16>(bytes->data(), 16)));
}

}  // namespace service::system_facts
