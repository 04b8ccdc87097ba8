/*
 * Holds the simulated machine as one JSON object, in a file of the directory named by an
 * environment variable or, without one, in this process's memory. Readers get an immutable
 * snapshot through a shared pointer. An update reads, changes and replaces the whole document
 * under a mutex and, for the file, a lock shared between processes. The member functions read
 * single values by name and answer with nothing, or an empty container, when a member is absent or
 * of another type.
 */
#include "service/display_system/state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace service::display_system {

namespace {

// Static, so that member_array can return a reference that outlives the call when there is no such
// member.
const nlohmann::json& empty_array() {
  static const nlohmann::json value = nlohmann::json::array();
  return value;
}
const nlohmann::json& empty_object() {
  static const nlohmann::json value = nlohmann::json::object();
  return value;
}

const nlohmann::json* find(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

nlohmann::json mode(std::uint32_t id, int w, int h, int pw, int ph, bool duplicate) {
  return {{"id", id},       {"width", w},     {"height", h},
          {"pixel_width", pw}, {"pixel_height", ph}, {"refresh", 60.0},
          {"encoding", "--------RRRRRRRRGGGGGGGGBBBBBBBB"}, {"usable", true}, {"duplicate", duplicate}};
}

// Holds an flock on the lock file of the state directory for its lifetime.
class DirectoryLock {
 public:
  DirectoryLock(const std::filesystem::path& dir, int operation) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec. An inherited copy would keep
    // the lock held after the destructor closed this one.
    fd_ = ::open((dir / kStateLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      ::fchmod(fd_, 0666);  // helper processes of other users share the lock (only its owner can change it)
      // A signal can interrupt the wait for the lock, so EINTR means waiting again; any other
      // error ends the loop.
      while (::flock(fd_, operation) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a temporary file next to the target and renames it over. The rename swaps the name in one
// step, so snapshot, which takes no file lock, reads either the old or the new document and not a
// half-written one. The process id keeps the temporary files of different processes apart.
void write_atomically(const std::filesystem::path& dir, const nlohmann::json& state) {
  const auto target = dir / kStateFileName;
  const auto temporary = dir / (std::string(kStateFileName) + "." + std::to_string(::getpid()) + ".tmp");
  {
    // The inner scope closes the stream, and so writes out its buffer, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << state.dump();
    if (!out) return;
  }
  ::chmod(temporary.c_str(), 0666);
  std::filesystem::rename(temporary, target);
}

}  // namespace

// The members have to agree with each other: "current" names the first mode, "main_display" the
// only display, and "next_display_id" lies above its id. At scale 2.0 the first mode's 1512 by 982
// points are 3024 by 1964 pixels.
nlohmann::json default_machine() {
  nlohmann::json display = {
      {"id", 1},
      {"uuid", "37D8832A-2D66-02CA-B9F7-8F30A301B230"},
      {"online", true},
      {"active", true},
      {"bounds", {0, 0, 1512, 982}},
      {"scale", 2.0},
      {"modes",
       {mode(1, 1512, 982, 3024, 1964, false), mode(2, 1512, 982, 1512, 982, false), mode(3, 1280, 800, 2560, 1600, false),
        mode(4, 756, 491, 756, 491, true)}},
      {"current", 1},
      {"gamma_capacity", 256},
      {"gamma", nullptr},
  };
  return {
      {"displays", nlohmann::json::array({display})},
      {"main_display", 1},
      {"next_display_id", 2},
      {"session", {{"user_id", ::geteuid()}, {"on_console", true}}},
      {"permissions",
       {{"screen_capture", true},
        {"accessibility", true},
        {"input_monitoring", 0},
        {"audio", 3},
        {"post_event", true},
        {"os_major", 14},
        {"appkit", 2487.0}}},
  };
}

nlohmann::json parse_state(std::string_view text) {
  // The false turns parse exceptions off. Broken text yields a discarded value, which is no
  // object, and so ends in the default machine just as a valid "[1]" does.
  auto state = nlohmann::json::parse(text, nullptr, false);
  if (!state.is_object()) return default_machine();
  return state;
}

std::optional<std::filesystem::path> StateStore::directory() const {
  const char* dir = std::getenv(kStateDirVariable);
  // The variable is read at each call, so a change takes effect with the next access. Empty counts
  // as unset.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

std::shared_ptr<const nlohmann::json> StateStore::snapshot() {
  const auto dir = directory();
  std::lock_guard lock(mutex_);
  if (!dir) {
    // Later calls share this object. An update replaces the pointer and leaves the object alone,
    // so a snapshot already handed out does not change.
    if (!memory_) memory_ = std::make_shared<const nlohmann::json>(default_machine());
    return memory_;
  }
  struct stat info {};
  const auto path = *dir / kStateFileName;
  // Without a file each call builds a fresh default machine; nothing is cached or written.
  if (::stat(path.c_str(), &info) != 0) return std::make_shared<const nlohmann::json>(default_machine());
  const std::int64_t mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  // The file is parsed again only if directory, inode, size or modification time differ. Time is
  // compared in nanoseconds: 5 s and 7 ns become 5000000007.
  if (cached_ && cached_dir_ == dir->string() && cached_inode_ == info.st_ino &&
      cached_size_ == static_cast<std::uint64_t>(info.st_size) && cached_mtime_ns_ == mtime_ns) {
    return cached_;
  }
  // The text is read after the stat. If the file is replaced in between, newer text is cached
  // under the older stamp, and the next call sees a mismatch and reads again; the other order
  // could keep old text under a new stamp.
  auto text = read_text(path);
  cached_ = std::make_shared<const nlohmann::json>(text ? parse_state(*text) : default_machine());
  cached_dir_ = dir->string();
  cached_inode_ = info.st_ino;
  cached_size_ = static_cast<std::uint64_t>(info.st_size);
  cached_mtime_ns_ = mtime_ns;
  return cached_;
}

// The change runs with the locks held and must work on the state it is given. With a state
// directory, a nested update would open the lock file anew and wait forever for the lock held
// here.
void StateStore::update(const std::function<void(nlohmann::json&)>& change) {
  const auto dir = directory();
  std::lock_guard lock(mutex_);
  if (!dir) {
    nlohmann::json state = memory_ ? *memory_ : default_machine();
    change(state);
    memory_ = std::make_shared<const nlohmann::json>(std::move(state));
    return;
  }
  DirectoryLock file_lock(*dir, LOCK_EX);
  // Reads the file under the lock and not the cache, so that changes just made by another process
  // are not overwritten.
  auto text = read_text(*dir / kStateFileName);
  nlohmann::json state = text ? parse_state(*text) : default_machine();
  change(state);
  write_atomically(*dir, state);
  cached_.reset();
}

void StateStore::write(const nlohmann::json& state) {
  update([&](nlohmann::json& current) { current = state; });
}

StateStore& state_store() {
  static StateStore* store = new StateStore();  // used by tasks that may run while the process exits
  return *store;
}

std::optional<std::uint64_t> member_unsigned(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  if (value == nullptr) return std::nullopt;
  // The parser stores non-negative integers as unsigned, but values built in code from an int are
  // signed, so both kinds are accepted. A float such as 5.0 gives nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> member_integer(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Larger values do not fit the signed result and would turn negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> member_number(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> member_bool(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> member_string(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The reference points into the given object, which must outlive it, or to the shared empty array.
const nlohmann::json& member_array(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  return value != nullptr && value->is_array() ? *value : empty_array();
}

const nlohmann::json& member_object(const nlohmann::json& object, std::string_view name) {
  const auto* value = find(object, name);
  return value != nullptr && value->is_object() ? *value : empty_object();
}

bool has_fault(const nlohmann::json& object, std::string_view fault) {
  for (const auto& item : member_array(object, "faults")) {
    if (item.is_string() && item.get_ref<const std::string&>() == fault) return true;
  }
  return false;
}

bool process_alive(std::int64_t pid) {
  // kill treats zero and negative ids as process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. A failure with EPERM means the process exists under another
  // user, so only ESRCH counts as ended.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended: what it held (a virtual display) is gone although it was not reaped yet.
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The program name stands in parentheses and may itself contain one, so the last is taken. In
  // "12 (a) b) Z" it is at index 8, and the state letter two further, at 10.
  const auto close = stat->rfind(')');
  return !(close != std::string::npos && close + 2 < stat->size() && ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X'));
}

}  // namespace service::display_system
