#pragma once
// The machine id a node gives its configuration server: one UUID per user and machine, the same across restarts.
// It lives in "$HOME/Library/Application Support/com.tarnwick/machine_id"; the first node process to need it writes
// it once (under an advisory lock on "machine_id.lock" beside it, by an atomic rename of a synced temporary file),
// and every other process, also one starting at the same moment, reads what the first stored.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/uuid.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::common {

// None when the file does not exist; an error when it cannot be read or holds no UUID.
velmora::Result<std::optional<Uuid>, Error> read_machine_id_state(const std::filesystem::path& path);

struct MachineIdLockWait {
  std::chrono::milliseconds limit{5000};
  std::chrono::milliseconds step{50};
};

// The id stored at `path`; when there is none yet, `candidate` is stored first and returned.
velmora::Result<Uuid, Error> load_or_persist_machine_id(const std::filesystem::path& path, const Uuid& candidate,
                                                        MachineIdLockWait wait = {});

// "$HOME/Library/Application Support/com.tarnwick/machine_id"; an error when HOME is unset or empty.
velmora::Result<std::filesystem::path, Error> machine_id_state_path(const char* home);

// The 16 bytes derive_secret_digest gives over an empty first input and `text`, as a UUID.
Uuid machine_id_from_text(std::string_view text);

// The id derived from the machine's own identifier (the systemd machine id in "<root>/etc/machine-id"), or none
// when that file is missing or blank.
std::optional<Uuid> machine_id_from_platform(const std::filesystem::path& root = "/");

struct MachineIdSources {
  std::optional<std::string> machine_id_option;  // the --machine-id value
  const char* home = nullptr;                   // HOME as the process has it
  std::optional<std::filesystem::path> executable;  // the running program, for the legacy "tw_machine_id" beside it
  std::filesystem::path platform_root = "/";
};

// The start-up's choice: the option (a UUID, else the digest of its text), else the state file, else the first of
// the legacy file, the platform id and a random id, stored for good.
velmora::Result<Uuid, Error> resolve_machine_id(const MachineIdSources& sources);

}  // namespace tarnwick::common
