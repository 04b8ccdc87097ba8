#pragma once
// The simulated machine of the display-system stand-in: one JSON document that every process using the stand-in
// shares (the agent, its helper processes, the tests that seed it), in the file display_system.json of the
// directory named by VELMORA_STATE_DIR. Writers take an exclusive flock on display_system.lock beside it and
// replace the file by rename, so readers see the old or the new state, never a part. Without the variable the
// state lives in this process only, starting as default_machine().
//
// The document (every member optional; a member of the wrong type counts as absent):
//   "displays": [{"id": 1, "uuid": "...", "online": true, "active": true, "bounds": [x, y, w, h], "scale": 2.0,
//                 "modes": [{"id": 1, "width": 1512, "height": 982, "pixel_width": 3024, "pixel_height": 1964,
//                            "refresh": 60.0, "encoding": "--------RRRRRRRRGGGGGGGGBBBBBBBB", "usable": true,
//                            "duplicate": false}],
//                 "current": 1, "gamma_capacity": 256, "gamma": null | {"red": [...], "green": [...], "blue": [...]},
//                 "owner_pid": 123 (a virtual display: gone once that process ended), "faults": ["..."]}],
//   "main_display": 1, "next_display_id": 2,
//   "session": {"user_id": 501, "on_console": true},
//   "faults": ["..."]                        machine-wide faults (see faults.hpp)
//   "virtual_display_api": {"missing": ["CGVirtualDisplayMode"], "display_faults": ["..."]},
//   "permissions": {"screen_capture": true, "accessibility": true, "input_monitoring": 0, "audio": 3,
//                   "post_event": true, "os_major": 14, "appkit": 2487.0},
//   "prompts": [{"kind": "screen_capture", "pid": 42}]   appended by the stand-in whenever the user would be asked
//   "windows": [{"number": 10, "name": "Doc", "pid": 321, "layer": 0,
//                "bounds": {"X": 0, "Y": 0, "Width": 800, "Height": 600}, "alpha": 1.0, "drop": "copy"}],
//   "applications": [{"pid": 321, "executable": "/Applications/TextEdit.app/Contents/MacOS/TextEdit"}],
//   "drops": [{"window": 10, "pid": 321, "files": ["/..."], "operation": 1}]   appended by finished drags
//   "keyboard": {"source": {...}, "layout_source": {...}, "ascii_source": {...}, "type": 40}
//                each source {"id": "com.apple.keylayout.US", "layout": {"0": "a", ...}} (key code -> text)
//   "double_click_interval": 0.5 | "raise"
//
// Threads: any; the process's own copy is guarded by a mutex, the file by the flock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace service::display_system {

inline constexpr const char* kStateDirVariable = "VELMORA_STATE_DIR";
inline constexpr const char* kStateFileName = "display_system.json";
inline constexpr const char* kStateLockName = "display_system.lock";

// One built-in display of 1512 by 982 points at scale 2 (with a second, non-HiDPI mode and a duplicate
// low-resolution mode), the console session of this process's user, every permission granted.
nlohmann::json default_machine();

// The state text as read: an object, or the default machine for anything else (an empty or broken file).
nlohmann::json parse_state(std::string_view text);

class StateStore {
 public:
  // The current state, shared and never changed afterwards. The file is read again only when it changed (inode,
  // size, modification time), so asking often is cheap.
  std::shared_ptr<const nlohmann::json> snapshot();
  // Read, change and write under the exclusive lock.
  void update(const std::function<void(nlohmann::json&)>& change);
  // Replaces the whole state.
  void write(const nlohmann::json& state);

 private:
  std::optional<std::filesystem::path> directory() const;

  std::mutex mutex_;  // guards the members below
  std::shared_ptr<const nlohmann::json> memory_;  // the state when no directory is named
  std::string cached_dir_;
  std::uint64_t cached_inode_ = 0, cached_size_ = 0;
  std::int64_t cached_mtime_ns_ = -1;
  std::shared_ptr<const nlohmann::json> cached_;
};

StateStore& state_store();

// Typed reading of members, for documents from outside: a member that is missing or of another type is none.
std::optional<std::uint64_t> member_unsigned(const nlohmann::json& object, std::string_view name);
std::optional<std::int64_t> member_integer(const nlohmann::json& object, std::string_view name);
std::optional<double> member_number(const nlohmann::json& object, std::string_view name);
std::optional<bool> member_bool(const nlohmann::json& object, std::string_view name);
std::optional<std::string> member_string(const nlohmann::json& object, std::string_view name);
// The member when it is an array (else an empty array).
const nlohmann::json& member_array(const nlohmann::json& object, std::string_view name);
const nlohmann::json& member_object(const nlohmann::json& object, std::string_view name);
// True when the array member `faults` of the object holds the text.
bool has_fault(const nlohmann::json& object, std::string_view fault);

// True while the process runs (a process that ended but was not reaped yet counts as ended).
bool process_alive(std::int64_t pid);

}  // namespace service::display_system
