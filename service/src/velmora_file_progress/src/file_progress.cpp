/*
 * Writes the process's transfer snapshots as compact JSON and carries a cancel, found by key, to
 * whatever runs the task. Both sides work on one locked store. The report is written while the
 * lock is held; a cancel takes it twice, first to copy what the delivery needs and then to set the
 * mark, and delivers in between without it. The mark follows only a delivery that succeeded, and
 * the next report shows it.
 */
#include "service/file_progress/file_progress.hpp"

#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/service_hooks.hpp"
#include "velmora/base/quoted_text.hpp"

namespace service::file_progress {

namespace {

// Like the other writers here it starts with a comma, so it can only follow a first member. The
// name goes out unescaped and must be a plain literal; the value is escaped.
void text(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  velmora::append_json_string(out, value);
}
void number(std::string& out, std::string_view name, std::uint64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}
// Kept apart from number(), where a conn of -7 would turn into 18446744073709551609.
void signed_number(std::string& out, std::string_view name, std::int64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}
void flag(std::string& out, std::string_view name, bool value) {
  out += ",\"";
  out += name;
  out += value ? "\":true" : "\":false";
}

}  // namespace

velmora::MarkedMutex<FileProgressStore>& file_progress_store() {
  static velmora::MarkedMutex<FileProgressStore> store;
  return store;
}

std::string file_progress_json(const std::vector<FileProgressSnapshot>& snapshots) {
  std::string out;
  // An estimate that saves reallocations, 400,064 bytes for 1,000 snapshots; longer text still
  // fits by growing.
  out.reserve(64 + snapshots.size() * 400);
  out += '[';
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const FileProgressSnapshot& s = snapshots[i];
    if (i > 0) out += ',';
    // The first member, hence no comma. to_string widens the 8-bit version to int, so 255 is
    // written as digits and not as a character.
    out += "{\"version\":" + std::to_string(s.version);
    text(out, "task_id", s.task_id);
    number(out, "sequence", s.sequence);
    text(out, "direction", s.direction);
    text(out, "source", s.source);
    text(out, "phase", s.phase);
    text(out, "name", s.name);
    // Tests for presence, not for zero: a known total of 0 is written as 0.
    if (s.total) {
      number(out, "total", *s.total);
    } else {
      out += ",\"total\":null";
    }
    number(out, "done", s.done);
    number(out, "items", s.items);
    number(out, "completed_items", s.completed_items);
    text(out, "detail", s.detail);
    text(out, "error_code", s.error_code);
    flag(out, "cancelable", s.cancelable);
    text(out, "confirmation", s.confirmation);
    text(out, "key", s.key);
    signed_number(out, "conn", s.conn);
    text(out, "peer", s.peer);
    text(out, "peer_key", s.peer_key);
    flag(out, "remote", s.remote);
    number(out, "updated", s.updated);
    flag(out, "cancel_requested", s.cancel_requested);
    out += '}';
  }
  out += ']';
  return out;
}

std::string file_progress_snapshot_json() {
  auto store = file_progress_store().lock();
  if (!store) return "[]";
  return file_progress_json((*store)->snapshots);
}

bool file_progress_request_cancel(std::string_view key) {
  // Copies, because the list may change or move once the lock is released. The copied action and
  // handler stay callable even if their originals are removed.
  std::optional<FileProgressSnapshot> copy;
  std::optional<CancelHandler> handler;
  {
    auto store = file_progress_store().lock();
    if (!store) return false;
    // A finished or fixed snapshot with the same key is passed over, so a later one can still
    // match.
    for (const auto& s : (*store)->snapshots) {
      if (s.key == key && !ipc::is_final_file_progress_phase(s.phase) && s.cancelable) {
        copy = s;
        break;
      }
    }
    if (!copy) return false;
    if (auto it = (*store)->handlers.find(copy->conn); it != (*store)->handlers.end() && it->second.enabled) {
      handler = it->second;
    }
  }
  // The task's own action comes first, even for a remote task; its refusal is final and no other
  // route is tried.
  if (copy->cancel_action) {
    if (!copy->cancel_action()) return false;
  } else if (copy->remote) {
    // An enabled entry may still hold an empty function, and calling that would throw.
    if (!handler || !handler->handler) return false;
    handler->handler(CancelMessage{copy->task_id, "progress-cancel-v1"});
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(copy->task_id.data());
    if (ipc::clipboard_context_send(static_cast<std::uint32_t>(copy->conn), {bytes, copy->task_id.size()}) == 0) {
      return false;
    }
  }
  {
    auto store = file_progress_store().lock();
    // Delivered all the same: the mark is what the report shows, and a broken store shows nothing.
    if (!store) return true;
    // Searched afresh, since positions may have shifted during the delivery. If the task reached a
    // final phase meanwhile it stays unmarked, and the answer is still true.
    for (auto& s : (*store)->snapshots) {
      if (s.key == key && !ipc::is_final_file_progress_phase(s.phase)) {
        s.cancel_requested = true;
        break;
      }
    }
  }
  return true;
}

}  // namespace service::file_progress
