#include "tarnwick/credential_manager/credential_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "velmora/base/read_whole.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::credential_manager {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::credential_manager";

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Writes `text` to `path` through a temporary file of mode 0600 in the same folder: written, synced, renamed.
// The temporary file is a new one of a name of its own each time: another instance saving the same file at once
// must not truncate or rename it, and a link or folder already there under a fixed name must neither receive the
// secrets nor stop the save.
bool replace_file(const std::filesystem::path& path, const std::string& text, std::string& error) {
  std::string name = path.string() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  const std::filesystem::path temp = name;
  (void)::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    error = errno_text(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno_text(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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
