#include "service/config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "service/config/toml.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace service::config {

namespace {

constexpr std::string_view kLogModule = "rvk_common::config";
constexpr std::string_view kReadFailure = "Failed to read configuration file";

std::string thread_text() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// The line (from 1) of the first byte of `text` that is no part of well-formed UTF-8; none when all of it is.
std::optional<std::size_t> first_line_not_utf8(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = velmora::next_utf8(text, i);
    if (!step.ok) return line;
    if (text[i] == '\n') ++line;
    i += step.length;
  }
  return std::nullopt;
}

// A line for whoever started the process from a terminal, who would not look into the log file for it. Without an
// installed logger the record itself goes to standard error (or nowhere, in a helper mode), so nothing is added.
void tell_terminal(velmora::log::Level level, std::string_view message) {
  if (!velmora::log::current_sink() || ::isatty(STDERR_FILENO) != 1) return;
  const std::string line = fmt::format("{} {}: {}\n", velmora::log::level_name(level), kLogModule, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writes all of `text`, retrying interrupted writes; a write that accepts no bytes is a failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

velmora::Result<std::optional<std::string>, ReadError> read_config_text(const std::filesystem::path& path) {
  auto failure = [](ReadFailure kind) {
    return velmora::err(ReadError{kind, std::string(kind == ReadFailure::Open ? kConfigOpenFailure : kReadFailure)});
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return failure(ReadFailure::Open);
    return std::optional<std::string>{};
  }
  // Without blocking: a named pipe in the file's place would otherwise hold the first access of the record until
  // some writer came, and with it every thread that waits for that record.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(ReadFailure::Open);
  // Only a regular file holds a record: a pipe, a device (which may never end) or a directory in its place is a
  // read failure, told apart from an empty file.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const bool queried = ::fstat(fd, &info) == 0;
    ::close(fd);
    return failure(queried ? ReadFailure::NoRecord : ReadFailure::Io);
  }
  std::string text;
  char buffer[8192];
  bool failed = false;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return failure(ReadFailure::Io);
  if (auto line = first_line_not_utf8(text)) {
    return velmora::err(ReadError{ReadFailure::NoRecord,
                                  std::string(kReadFailure) + ": line " + std::to_string(*line) + ": not UTF-8"});
  }
  return std::optional<std::string>(std::move(text));
}

void report_load_failure(const std::filesystem::path& path, const std::string& reason, bool keep_copy) {
  VELMORA_LOG_ERROR(kLogModule, "Failed to load config '{}': {}", path.string(), reason);
  tell_terminal(velmora::log::Level::Error, fmt::format("Failed to load config '{}': {}", path.string(), reason));
  if (!keep_copy) return;
  // The next store writes the defaults over this file; keep what it held (it may carry the device's identity).
  // Something other than a file in its place (a directory) holds no record, and no store can replace it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::filesystem::path kept = path;
  kept += ".bad";
  std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    VELMORA_LOG_ERROR(kLogModule, "Failed to keep the unreadable config '{}': {}", path.string(), ec.message());
    return;
  }
  std::filesystem::permissions(kept, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  VELMORA_LOG_WARN(kLogModule, "Kept the unreadable config '{}' as '{}'", path.string(), kept.string());
}

void report_skipped_values(const std::filesystem::path& path, SkippedValues skipped) {
  std::stable_sort(skipped.begin(), skipped.end(),
                   [](const SkippedValue& a, const SkippedValue& b) { return a.line < b.line; });
  for (const SkippedValue& value : skipped) {
    VELMORA_LOG_WARN(kLogModule, "Skipped `{}` at line {} of config '{}': {}", value.key, value.line, path.string(),
                     value.reason);
  }
}

bool holds_no_key(const std::filesystem::path& path, std::string_view text) {
  auto table = toml::parse(text);
  if (!table || !table->entries.empty()) return false;
  VELMORA_LOG_WARN(kLogModule, "Config '{}' holds no key: kept as it is until the record changes", path.string());
  return true;
}

std::vector<std::string> missing_keys(const std::filesystem::path& path, std::string_view text,
                                      std::initializer_list<std::string_view> written) {
  std::vector<std::string> missing;
  if (written.size() == 0) return missing;
  auto table = toml::parse(text);
  if (!table) return missing;
  for (std::string_view key : written) {
    if (!table->find_last_entry(key)) missing.emplace_back(key);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& key : missing) names += (names.empty() ? "`" : ", `") + key + "`";
    VELMORA_LOG_WARN(kLogModule, "Config '{}' lacks {}, which every store writes: it may be cut short", path.string(),
                     names);
  }
  return missing;
}

std::filesystem::path temporary_store_path(const std::filesystem::path& target) {
  const std::string pid = std::to_string(::getpid());
  const std::string thread = thread_text();
  for (std::uint64_t attempt = 1;; ++attempt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::string stamp =
        since_epoch.count() < 0
            ? std::to_string(attempt)
            : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    std::filesystem::path candidate = target;
    candidate.replace_extension(pid + "_" + thread + "_" + stamp);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
}

std::string store_failure_text(std::string_view suffix, std::string_view reason) {
  return "Failed to store " + std::string(suffix) + " config: " + std::string(reason);
}

bool storable_texts(std::string_view suffix, std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!velmora::is_valid_utf8(text)) {
      VELMORA_LOG_ERROR(kLogModule, "Failed to store {} config: {}", suffix, kSerializeFailure);
      return false;
    }
  }
  return true;
}

std::optional<std::string> store_config_file(const std::filesystem::path& target, std::string_view suffix,
                                             const std::function<velmora::Result<std::string, std::string>()>& render) {
  auto fail = [&](std::string reason) {
    VELMORA_LOG_ERROR(kLogModule, "Failed to store {} config: {}", suffix, reason);
    return std::optional<std::string>(std::move(reason));
  };
  const auto parent = target.parent_path();
  if (target.empty() || !target.has_filename() || parent.empty()) {
    return fail("Bad configuration directory: \"" + target.string() + "\" is a root or prefix");
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("Failed to create directory");
  auto text = render();
  if (!text || !velmora::is_valid_utf8(*text)) return fail(std::string(kSerializeFailure));

  const auto temporary = temporary_store_path(target);
  // Created with 0600 from the start, so that no other user can open it in the moment before the chmod below.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed to open configuration file");
  auto abandon = [&](std::string reason) {
    ::close(fd);
    std::filesystem::remove(temporary, ec);
    return fail(std::move(reason));
  };
  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return abandon("Failed to set configuration file permissions");
  if (!write_all(fd, *text)) return abandon("Failed to write configuration file");
  // Flushed before the rename, so that a crash cannot leave an empty file under the target's name.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return abandon("Failed to write configuration file");
  ::close(fd);
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return fail("Failed to write configuration file");
  }
  return std::nullopt;
}

}  // namespace service::config
