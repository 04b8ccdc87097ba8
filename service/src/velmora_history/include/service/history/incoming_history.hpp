#pragma once
// The incoming-connection history of each account: a TOML file beside the main configuration file, written by the
// core's connection handling and only read here (the console user's list, and the revocation's proof that a
// controller connected).
//
// Threads: the loads block on file input; callers on the IPC thread run them on the blocking pool. Readers of one
// process hold history_lock() for each whole read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "service/console_session/console_session.hpp"
#include "velmora/base/marked_mutex.hpp"
#include "velmora/base/result.hpp"

namespace service::history {

struct IncomingRecord {
  std::string address;
  std::string name;
  std::string platform;
  std::uint64_t time = 0;
  std::string controller_key;  // "" when the file has none
  bool operator==(const IncomingRecord&) const = default;
};

struct IncomingHistory {
  std::vector<IncomingRecord> records;
  bool operator==(const IncomingHistory&) const = default;
};

// The SHA-256 of the account name's bytes as 64 lower-case hex digits: the per-account part of the history and
// controller policy file names.
std::string account_digest(std::string_view account);

// "<stem>.incoming-<account_digest>.toml" beside the main configuration file.
std::filesystem::path incoming_history_path(std::string_view account);

// The history a TOML text holds, or why it holds none. Unknown keys are skipped; a key twice in any table, a
// missing required key or a value of the wrong type refuses the whole text. A leading byte-order mark is skipped.
velmora::Result<IncomingHistory, std::string> parse_incoming_history(std::string_view text);

// The file's history; empty when it is missing (silently) or unreadable, damaged or no regular file (one error
// line "Failed to load config '<path>': <reason>", the reason naming a line, never the file's content).
IncomingHistory load_incoming_history(const std::filesystem::path& path);

// The records as the compact JSON array of the history answer.
std::string incoming_history_array(const IncomingHistory& history);

// The console user's history as that array; "[]" with nobody at the console, a console that cannot be read, or a
// broken history lock.
std::string incoming_history_json(console_session::ConsoleSession& session = console_session::console_session());

// Held for each whole read of a history file by the readers of this process.
struct HistoryLockData {};
velmora::MarkedMutex<HistoryLockData>& history_lock();

}  // namespace service::history
