#include "service/system_facts/system_facts.hpp"

#include <cctype>
#include <mutex>

#include "service/system_facts/linux_system_facts.hpp"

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
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != 32) {
    return velmora::err(SystemError{SystemErrorKind::BadFormat, "machine id is not 32 hexadecimal digits"});
  }
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) {
      return velmora::err(SystemError{SystemErrorKind::BadFormat, "machine id holds a non-hexadecimal character"});
    }
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(static_cast<char>(std::toupper(c)));
  }
  return uuid;
}

}  // namespace service::system_facts
