/*
 * Keeps one policy file per account and turns it into a Policy and back. Loading reads a bounded
 * amount from a regular file and passes it to the parser, which tries the direct reader before the
 * general one. Saving writes a temporary file, syncs it, renames it over the old one, syncs the
 * directory and then loads the result again to compare it. The order of these steps is what makes
 * the replacement survive a crash. Nothing here takes policy_lock(), so a caller that changes a
 * policy must hold it across load and save.
 */
#include "service/device_auth/controller_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "service/device_auth/json_records.hpp"
#include "service/device_auth/policy_readers.hpp"
#include "service/config/config.hpp"
#include "service/history/incoming_history.hpp"
#include "velmora/base/quoted_text.hpp"
#include "velmora/base/uuid.hpp"

namespace service::device_auth {

namespace {

std::string errno_text(int error) { return std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")"; }

velmora::Result<PolicyEntry, std::string> read_entry(const detail::json::Value& value) {
  PolicyEntry entry;
  // The index passed to the callback follows the order of this list, so reordering the names means
  // changing the callback as well.
  auto r = detail::read_record(value, "Entry", {"allowed", "epoch"}, false,
                               [&](std::size_t i, const detail::json::Value& v) {
                                 return i == 0 ? detail::take_bool(v, entry.allowed) : detail::take_u64(v, entry.epoch);
                               });
  if (!r) return velmora::err(r.error());
  return entry;
}

velmora::Result<void, std::string> read_devices(const detail::json::Value& value,
                                                std::map<std::string, PolicyEntry>& devices) {
  if (value.kind != detail::json::Kind::Object) {
    return velmora::err(detail::json::invalid_type_text("a value", "a map", value.end).message);
  }
  for (const auto& [key, member] : value.members) {
    auto entry = read_entry(member);
    if (!entry) return velmora::err(entry.error());
    devices[key] = *entry;  // a key given twice takes the later value
  }
  return {};
}

// Fails with the system's reason; the steps a test makes fail report EIO.
struct Step {
  const SaveFault& fault;
  // An empty function counts as no fault, so ordinary saves pass every step.
  bool failed(SaveStep step) const { return fault && fault(step); }
};

// Walks up from dir to the nearest existing directory, then creates what is missing from the top
// down. With only /a present, /a/b/c collects c and b, then makes b before c. Directories that
// already exist keep their mode.
velmora::Result<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return velmora::err(errno_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return velmora::err(errno_text(errno));
    missing.push_back(p);
    // The root is its own parent, so the walk would never end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the directory since the walk.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return velmora::err(errno_text(errno));
  }
  return {};
}

int sync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::filesystem::path controller_policy_path(std::string_view account) {
  std::filesystem::path path = config::Config::file_path("");
  // Without a configuration directory there is no file of any account (never one beside the working directory).
  if (path.empty()) return path;
  // Replaces the main file's extension, so main.toml would give main.controllers-<digest>.json.
  // The digest keeps characters of the account name, such as a slash, out of the path.
  path.replace_extension("controllers-" + history::account_digest(account) + ".json");
  return path;
}

velmora::Result<Policy, std::string> detail::read_policy_tree(std::string_view text) {
  auto value = detail::json::parse(text);
  if (!value) return velmora::err(value.error().message);
  Policy policy;
  auto r = detail::read_record(*value, "Policy", {"strict", "revision", "devices"}, false,
                               [&](std::size_t i, const detail::json::Value& v) -> velmora::Result<void, std::string> {
                                 if (i == 0) return detail::take_bool(v, policy.strict);
                                 if (i == 1) return detail::take_u64(v, policy.revision);
                                 return read_devices(v, policy.devices);
                               });
  if (!r) return velmora::err(r.error());
  // Counted after repeated keys have merged, so 257 entries with one key given twice make 256
  // devices and pass.
  if (policy.devices.size() > kPolicyMaxDevices) return velmora::err(std::string(kPolicyDataDamaged));
  return policy;
}

velmora::Result<Policy, std::string> parse_controller_policy(std::string_view text) {
  // Checked before either reader runs, since the general one has no size check: 131072 bytes are
  // read, 131073 refused.
  if (text.size() > kPolicyMaxBytes) return velmora::err(std::string(kPolicyDataDamaged));
  if (auto written = detail::read_written_policy(text)) return std::move(*written);
  return detail::read_policy_tree(text);
}

// The direct reader accepts exactly this layout, so a change to member order or spacing here must
// be made there too, or each read-back falls to the general reader.
std::string controller_policy_text(const Policy& policy) {
  // The size is known before writing: one allocation, and the numbers go in without temporary strings.
  std::size_t size = std::size("{\"strict\":false,\"revision\":,\"devices\":{}}") + 20;
  for (const auto& device : policy.devices) {
    size += device.first.size() + std::size("\"\":{\"allowed\":false,\"epoch\":},") + 20;
  }
  std::string out;
  out.reserve(size);
  auto append_number = [&out](std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
  };
  out += "{\"strict\":";
  out += policy.strict ? "true" : "false";
  out += ",\"revision\":";
  append_number(policy.revision);
  out += ",\"devices\":{";
  bool first = true;
  for (const auto& [key, entry] : policy.devices) {
    if (!first) out += ',';
    first = false;
    velmora::append_json_string(out, key);
    out += ":{\"allowed\":";
    out += entry.allowed ? "true" : "false";
    out += ",\"epoch\":";
    append_number(entry.epoch);
    out += '}';
  }
  out += "}}";
  return out;
}

velmora::Result<Policy, std::string> load_controller_policy(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked; O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // An account without a file has the default policy: not strict, revision 0, no devices.
    if (errno == ENOENT) return Policy{};
    return velmora::err(errno_text(errno));
  }
  // A FIFO or a device in the file's place would never end: only a regular file holds a policy.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return velmora::err(std::string("the policy file is not a regular file"));
  }
  // One byte beyond the limit tells a file that is too large without reading all of it. Read straight into the
  // text, sized by the file's size (one more byte shows the end), so a policy costs one allocation and no copy.
  constexpr std::size_t kReadLimit = kPolicyMaxBytes + 1;
  std::string text;
  // A 100-byte file gets 101 bytes: the first read fills 100, the second finds the end in the
  // spare byte, and nothing is resized upwards.
  text.resize(std::min(kReadLimit, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1));
  std::size_t filled = 0;
  while (filled < kReadLimit) {
    // Reached only when the file holds more than fstat reported; the buffer doubles but never
    // passes the limit. A file that fills it reaches the parser with 131073 bytes and is refused
    // there.
    if (filled == text.size()) text.resize(std::min(kReadLimit, text.size() * 2));
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept aside because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return velmora::err(errno_text(error));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  return parse_controller_policy(text);
}

velmora::Result<void, std::string> save_controller_policy(std::string_view account, const Policy& policy,
                                                          const SaveFault& fault) {
  const Step step{fault};
  const std::filesystem::path path = controller_policy_path(account);
  const std::filesystem::path dir = path.parent_path();
  if (path.empty() || dir.empty() || dir == path) return velmora::err(std::string(kPolicyPathInvalid));
  if (step.failed(SaveStep::CreateDirectory)) return velmora::err(errno_text(EIO));
  if (auto made = create_private_directories(dir); !made) return made;

  // A name nobody can foresee; without entropy there is none, and the save fails rather than guess.
  velmora::UuidBytes bytes{};
  if (step.failed(SaveStep::Entropy) || ::getentropy(bytes.data(), bytes.size()) != 0) {
    return velmora::err(errno_text(step.failed(SaveStep::Entropy) ? EIO : errno));
  }
  // Sets the version 4 and variant bits of a random UUID: 0x3A becomes 0x4A here, and 0xFF in byte
  // 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  // Placed in the target's own directory so that the rename stays within one file system and
  // replaces the old file in one step.
  const std::filesystem::path temporary = dir / (".controller-" + velmora::uuid_text(bytes) + ".tmp");

  if (step.failed(SaveStep::CreateTemporary)) return velmora::err(errno_text(EIO));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return velmora::err(errno_text(errno));
  // Reads fd by reference, so it closes only a descriptor that is still open. The error arrives by
  // value, before close and unlink can change errno.
  auto fail = [&](int error) -> velmora::Result<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return velmora::err(errno_text(error));
  };
  // The mode is set after creation too, so the process's file-creation mask cannot widen or narrow it.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const std::string text = controller_policy_text(policy);
  if (step.failed(SaveStep::Write)) return fail(EIO);
  // A write may take only part of the text, so the loop continues from the bytes already accepted.
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    written += static_cast<std::size_t>(n);
  }
  if (step.failed(SaveStep::SyncFile)) return fail(EIO);
  // The content must reach the disk before the rename; otherwise a crash could leave the policy's
  // name on an incomplete file.
  if (const int error = sync_retrying(fd); error != 0) return fail(error);
  const int closing = fd;
  // Marks the descriptor as given up, so fail() does not close it a second time.
  fd = -1;
  if (step.failed(SaveStep::Close)) {
    ::close(closing);
    return fail(EIO);
  }
  if (::close(closing) != 0) return fail(errno);
  if (step.failed(SaveStep::Rename)) return fail(EIO);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);

  // From here on the new policy is already in place and the temporary name is gone, so errors
  // return directly without fail(). A caller that gets one cannot assume the old policy still
  // stands.
  if (step.failed(SaveStep::SyncDirectory)) return velmora::err(errno_text(EIO));
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return velmora::err(errno_text(errno));
  const int synced = sync_retrying(dir_fd);
  ::close(dir_fd);
  if (synced != 0) return velmora::err(errno_text(synced));

  auto back = load_controller_policy(path);
  if (!back) return velmora::err(back.error());
  // Compares strict, revision and every device entry, so a success means the file reads back as
  // exactly the policy given.
  if (!(*back == policy)) return velmora::err(std::string(kPolicyVerifyFailed));
  return {};
}

velmora::MarkedMutex<PolicyLockData>& policy_lock() {
  // Created on first use, and shared by all accounts.
  static velmora::MarkedMutex<PolicyLockData> lock;
  return lock;
}

}  // namespace service::device_auth
