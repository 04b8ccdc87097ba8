#pragma once
// The process's store of file-transfer progress snapshots, reported as JSON, and the cancel request carried to
// whatever runs a task: the snapshot's own action, its connection's handler, or the clipboard-file context.
//
// The transfer code fills the store under its lock; this side reports, cancels and marks. Threads: any; the cancel
// is delivered without the lock, so actions and handlers may take it themselves. A cancel may block for as long as
// the action or handler does: callers on the IPC thread run it on the blocking pool.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/marked_mutex.hpp"

namespace service::file_progress {

struct FileProgressSnapshot {
  std::uint8_t version = 0;
  std::string task_id;
  std::uint64_t sequence = 0;
  std::string direction;
  std::string source;
  std::string phase;
  std::string name;
  std::optional<std::uint64_t> total;
  std::uint64_t done = 0;
  std::uint32_t items = 0;
  std::uint32_t completed_items = 0;
  std::string detail;
  std::string error_code;
  bool cancelable = false;
  std::string confirmation;
  std::string key;
  std::int32_t conn = 0;
  std::string peer;
  std::string peer_key;
  bool remote = false;
  std::uint64_t updated = 0;
  bool cancel_requested = false;
  // The task's own cancel: true when it took the cancel. Never reported.
  std::function<bool()> cancel_action;
};

// What a connection's handler receives for a remote task: the task's id and the cancel's tag.
struct CancelMessage {
  std::string task_id;
  std::string tag;  // "progress-cancel-v1"
};

struct CancelHandler {
  std::function<void(const CancelMessage&)> handler;
  bool enabled = true;
};

struct FileProgressStore {
  std::vector<FileProgressSnapshot> snapshots;  // in the order the producer added them
  std::map<std::int32_t, CancelHandler> handlers;
};

velmora::MarkedMutex<FileProgressStore>& file_progress_store();

// Every snapshot as a compact JSON array in list order; "[]" when the store is empty or its lock broken.
std::string file_progress_snapshot_json();
// The same for a list (the report's writer).
std::string file_progress_json(const std::vector<FileProgressSnapshot>& snapshots);

// Delivers a cancel to the first cancelable, not final snapshot with this key and marks it; false when none
// exists, delivery failed or the lock is broken.
bool file_progress_request_cancel(std::string_view key);

// Answers of the colon read: keys longer than this are not looked up.
inline constexpr std::size_t kMaxCancelKey = 160;

}  // namespace service::file_progress
