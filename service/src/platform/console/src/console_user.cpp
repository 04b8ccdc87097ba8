#include "service/platform_console/console_user.hpp"

#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"

namespace service::platform_console {

namespace {

// The name as the system's text-to-UTF-8 conversion gives it into a buffer of 1024 bytes (one for the end mark).
constexpr std::size_t kConversionBuffer = 1024;

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

velmora::Result<std::string, AccountFailure> validate_account_name(std::string_view name) {
  auto invalid = [] { return velmora::err(AccountFailure::InvalidAccountName); };
  if (name.empty() || name.size() > 256) return invalid();
  // Names come from the user database and from requests: bytes that are no UTF-8 cannot be compared as text.
  if (!velmora::is_valid_utf8(name)) return invalid();
  if (velmora::trim_unicode_whitespace(name).size() != name.size()) return invalid();
  for (char32_t c : velmora::decode_utf8(name)) {
    if (c <= 31 || (c >= 127 && c <= 159)) return invalid();
    if (c == '/' || c == ';' || c == '@' || c == '\\') return invalid();
  }
  if (name == "loginwindow" || equals_ignore_ascii_case(name, "system") || equals_ignore_ascii_case(name, "root")) {
    return invalid();
  }
  return std::string(name);
}

velmora::Result<std::optional<std::string>, AccountFailure> console_user_name(console_session::ConsoleSession& session) {
  auto owner = session.console_owner();
  if (!owner) return velmora::err(AccountFailure::ConsoleUserUnavailable);
  const std::string& name = owner->name;
  if (name.size() >= kConversionBuffer || !velmora::is_valid_utf8(name)) {
    return velmora::err(AccountFailure::ConsoleUserUnavailable);
  }
  // A console of uid 0 is the login window's or root's, whatever the account of uid 0 is called: nobody.
  if (name == "loginwindow" || owner->uid == 0) return std::optional<std::string>();
  auto valid = validate_account_name(name);
  if (!valid) return velmora::err(valid.error());
  return std::optional<std::string>(std::move(*valid));
}

velmora::Result<std::string, AccountFailure> console_user_is_allowed_account(
    std::string_view requested, const std::vector<std::string>& allowed, const std::optional<std::string>& console) {
  auto name = validate_account_name(requested);
  if (!name) return name;
  for (const std::string& entry : allowed) {
    if (!validate_account_name(entry)) continue;
    if (entry != requested) continue;
    if (console) {
      auto user = validate_account_name(*console);
      if (!user) return velmora::err(user.error());
      if (*user != requested) return velmora::err(AccountFailure::NotConsoleUser);
    }
    return name;
  }
  return velmora::err(AccountFailure::NotAllowedAccount);
}

}  // namespace service::platform_console
