#include "tarnwick/credential_manager/credential_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "velmora/base/read_whole.hpp"
#include "velmora/base/replace_file.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::credential_manager {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::credential_manager";

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Replaces the store file with `text` (mode 0600): another instance saving the same file at once must not
// truncate or rename this save's temporary file, and a link or folder already there must neither receive the
// secrets nor stop the save.
bool replace_file(const std::filesystem::path& path, const std::string& text, std::string& error) {
  auto replaced = velmora::replace_file(path, text, 0600);
  if (!replaced) error = errno_text(replaced.error());
  return static_cast<bool>(replaced);
}

// The text of the store file, or nothing when it cannot be read. Only a regular file is a store: a FIFO would hold
// the instance's start until some writer came, and a device such as /dev/zero never ends; both read as unreadable.
std::optional<std::string> read_store_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto text = velmora::read_to_end(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

CredentialManager::CredentialManager(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

void CredentialManager::load_from_file() {
  if (!path_) return;
  // An unreadable file (a folder, a FIFO, a device) is an empty store, as a missing one is.
  const auto text = read_store_file(*path_);
  if (!text || !velmora::is_valid_utf8(*text)) return;
  auto parsed = parse_credential_file(*text);
  if (!parsed) {
    velmora::log::event(velmora::log::Level::Warn, kLogTarget, "failed to parse credentials file",
                        {{"e", parsed.error()}});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    credentials_ = std::move(*parsed);
  }
  velmora::log::event(velmora::log::Level::Info, kLogTarget, "loaded credentials from " + path_->string(), {});
}

bool CredentialManager::save_to_file() {
  if (!path_) return true;
  std::lock_guard lock(mutex_);
  std::string text = write_credential_file(credentials_);
  std::string error;
  const bool ok = replace_file(*path_, text, error);
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) {
    velmora::log::event(velmora::log::Level::Warn, kLogTarget, "failed to save credentials to disk", {{"e", error}});
  }
  return ok;
}

bool CredentialManager::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  return credentials_.erase(id) > 0;
}

std::vector<std::pair<std::string, CredentialEntry>> CredentialManager::unexpired(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, CredentialEntry>> out;
  for (const auto& [id, entry] : credentials_) {
    if (entry.expiry_unix > now) out.emplace_back(id, entry);
  }
  return out;
}

bool CredentialManager::has_unexpired_pubkey(std::string_view pubkey_base64, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : credentials_) {
    if (entry.pubkey == pubkey_base64 && entry.expiry_unix > now) return true;
  }
  return false;
}

}  // namespace tarnwick::credential_manager
