#include "velmora/ui/models/cm_file_model.hpp"

#include <algorithm>

#include "velmora/base/decimal.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

std::string to_text(CmFileAction action) {
  switch (action) {
    case CmFileAction::none: return "CmFileAction.none";
    case CmFileAction::remoteToLocal: return "CmFileAction.remoteToLocal";
    case CmFileAction::localToRemote: return "CmFileAction.localToRemote";
    case CmFileAction::remove: return "CmFileAction.remove";
    case CmFileAction::createDir: return "CmFileAction.createDir";
    case CmFileAction::rename: return "CmFileAction.rename";
  }
  return "CmFileAction.none";
}

std::string CmFileLog::display() const {
  if (state == CmJobState::done && error == "skipped") return "Skipped";
  switch (state) {
    case CmJobState::none: return "Waiting";
    case CmJobState::inProgress: return "Transfer file";
    case CmJobState::done: return "Finished";
    case CmJobState::error: return "Error";
    case CmJobState::paused: return "";
  }
  return "";
}

namespace {

using velmora::err;
using Status = velmora::Result<void, std::string>;

// Members of a report; an absent (or null) member takes its default, one of another type fails the report.
velmora::Result<int64_t, std::string> integer_member(const Json& record, const char* key) {
  auto value = record.find(key);
  if (value == record.end() || value->is_null()) return int64_t{0};
  if (!value->is_number_integer()) return err(std::string("\"") + key + "\" is not an integer: " + value->dump());
  return value->get<int64_t>();
}
velmora::Result<bool, std::string> flag_member(const Json& record, const char* key) {
  auto value = record.find(key);
  if (value == record.end() || value->is_null()) return false;
  if (!value->is_boolean()) return err(std::string("\"") + key + "\" is not true or false: " + value->dump());
  return value->get<bool>();
}
velmora::Result<std::string, std::string> text_member(const Json& record, const char* key) {
  auto value = record.find(key);
  if (value == record.end() || value->is_null()) return std::string();
  if (!value->is_string()) return err(std::string("\"") + key + "\" is not a text: " + value->dump());
  return value->get<std::string>();
}
// A transfer's "id": any value whose text form is an integer, else 0.
int64_t job_id(const Json& record) {
  auto value = record.find("id");
  if (value == record.end() || value->is_null()) return 0;
  const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
  return velmora::parse_decimal<int64_t>(text).value_or(0);
}

velmora::Result<Json, std::string> decode(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return err("not JSON: " + text);
  return value;
}

velmora::Result<Json, std::string> decode_object(const std::string& text) {
  auto value = decode(text);
  if (!value) return value;
  if (!value->is_object()) return err("not a JSON object: " + text);
  return value;
}

// A path lies inside `folder` when the rest after it begins with a separator.
bool is_child(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path[folder.size()] == '/' || path[folder.size()] == '\\');
}

// A deletion, created folder or rename: done as soon as it is reported.
CmFileLog finished_entry(int64_t id, CmFileAction action, std::string path) {
  CmFileLog entry;
  entry.state = CmJobState::done;
  entry.id = id;
  entry.action = action;
  entry.path = std::move(path);
  return entry;
}

#define CM_TRY(var, expr)            \
  auto var##_read = (expr);          \
  if (!var##_read) return err(var##_read.error()); \
  auto var = *var##_read

}  // namespace

CmFileModel::CmFileModel(SessionContext& context, std::weak_ptr<FFI> owner)
    : context_(context), owner_(std::move(owner)) {}

CmFileModel::~CmFileModel() { *alive_ = false; }

std::shared_ptr<CmFileLogList> CmFileModel::logOf(int64_t connId) const {
  auto found = logs_by_client_.find(connId);
  return found == logs_by_client_.end() ? nullptr : found->second;
}

void CmFileModel::updateCurrentClientId(int64_t connId) {
  current_client_ = connId;
  auto& log = logs_by_client_[connId];
  if (!log) log = std::make_shared<CmFileLogList>();
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<CmFileLogList> chosen = log;
  context_.scheduler.post([this, alive, chosen] {
    if (!alive.expired()) shownLog.set(chosen);
  });
}

namespace {

// Drops the oldest entries beyond the bound.
void keep_newest(std::vector<CmFileLog>& entries) {
  if (entries.size() > CmFileModel::kMaxEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(CmFileModel::kMaxEntries));
  }
}

}  // namespace

void CmFileModel::onFileTransferLog(const Json& event) {
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto value = event.find(key);
    if (value == event.end()) return std::nullopt;
    return value->is_string() ? value->get<std::string>() : value->dump();
  };
  if (auto transfer = member("transfer")) {
    if (auto done = onFileTransfer(*transfer); !done) context_.debug("onFileTransferLog:" + done.error());
  } else if (auto removed = member("remove")) {
    if (auto done = onFileRemove(*removed); !done) context_.debug(done.error());
  } else if (auto created = member("create_dir")) {
    if (auto done = onDirCreate(*created); !done) context_.debug(done.error());
  } else if (auto renamed = member("rename")) {
    if (auto done = onRename(*renamed); !done) context_.debug(done.error());
  }
}

std::shared_ptr<CmFileLogList> CmFileModel::logForReport(int64_t connId) {
  auto log = logOf(connId);
  if (!log) context_.debug("jobTable should not be null");
  return log;
}

bool CmFileModel::seen(int64_t connId) const {
  auto owner = owner_.lock();
  return owner && owner->chatModel().isShowCMSidePage && current_client_ == connId;
}

void CmFileModel::addUnread(int64_t connId, int64_t removed) {
  if (seen(connId)) return;
  auto owner = owner_.lock();
  if (!owner) return;
  ServerModel& server = owner->serverModel();
  for (Client& client : server.clients) {
    if (client.id != connId) continue;
    if (client.unreadChatMessageCount >= removed) client.unreadChatMessageCount -= static_cast<int>(removed);
    client.unreadChatMessageCount += 1;
    server.notifyListeners();
    return;
  }
}

Status CmFileModel::onFileTransfer(const std::string& text) {
  CM_TRY(report, decode(text));
  const runtime::TimePoint now = context_.scheduler.now();
  if (!speed_clock_start_) speed_clock_start_ = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *speed_clock_start_);
  const bool sample = elapsed >= last_sample_ + kSpeedSampleInterval;
  if (sample) last_sample_ = elapsed;
  Status status;
  if (report.is_array()) {
    for (const Json& record : report) {
      status = dealOneJob(record, sample);
      if (!status) break;
    }
  } else {
    status = dealOneJob(report, sample);
  }
  shownLog.refresh();
  return status;
}

Status CmFileModel::dealOneJob(const Json& record, bool sample) {
  if (!record.is_object()) return err("a transfer record is not a JSON object: " + record.dump());
  CM_TRY(conn_id, integer_member(record, "connId"));
  CM_TRY(source, text_member(record, "dataSource"));
  CM_TRY(is_remote, flag_member(record, "isRemote"));
  CM_TRY(total, integer_member(record, "totalSize"));
  CM_TRY(finished, integer_member(record, "finishedSize"));
  CM_TRY(transferred, integer_member(record, "transferred"));
  CM_TRY(done, flag_member(record, "done"));
  CM_TRY(cancel, flag_member(record, "cancel"));
  CM_TRY(error, text_member(record, "error"));
  const int64_t id = job_id(record);
  auto log = logForReport(conn_id);
  if (!log) return {};
  bool added = false;
  log->update([&](std::vector<CmFileLog>& entries) {
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const CmFileLog& e) { return e.id == id; });
    if (entry == entries.end()) {
      keep_newest(entries);
      if (entries.size() == kMaxEntries) entries.erase(entries.begin());
      entries.push_back(CmFileLog{});
      entry = entries.end() - 1;
      added = true;
    }
    entry->id = id;
    entry->action = is_remote ? CmFileAction::remoteToLocal : CmFileAction::localToRemote;
    entry->path = source;
    entry->totalSize = total;
    entry->finishedSize = std::min(finished, total);
    if (entry->finishedSize > 0) {
      entry->state = entry->finishedSize < entry->totalSize ? CmJobState::inProgress : CmJobState::done;
    }
    if (done) {
      entry->state = CmJobState::done;
    } else if (cancel || error == "skipped") {
      entry->state = CmJobState::done;
      entry->error = "skipped";
    } else if (!error.empty()) {
      entry->state = CmJobState::error;
      entry->error = error;
    }
    if (sample) {
      entry->speed = static_cast<double>(transferred - entry->lastTransferred);
      entry->lastTransferred = transferred;
    }
  });
  if (added) addUnread(conn_id);
  return {};
}

Status CmFileModel::onFileRemove(const std::string& text) {
  CM_TRY(record, decode_object(text));
  CM_TRY(conn_id, integer_member(record, "connId"));
  CM_TRY(id, integer_member(record, "id"));
  CM_TRY(path, text_member(record, "path"));
  CM_TRY(dir, flag_member(record, "dir"));
  auto log = logForReport(conn_id);
  if (!log) return {};
  int64_t removed = 0;
  log->update([&](std::vector<CmFileLog>& entries) {
    if (dir) {
      removed = static_cast<int64_t>(std::erase_if(entries, [&](const CmFileLog& e) {
        return e.action == CmFileAction::remove && is_child(e.path, path);
      }));
    }
    entries.push_back(finished_entry(id, CmFileAction::remove, path));
    keep_newest(entries);
  });
  addUnread(conn_id, removed);
  return {};
}

Status CmFileModel::onDirCreate(const std::string& text) {
  CM_TRY(record, decode_object(text));
  CM_TRY(conn_id, integer_member(record, "connId"));
  CM_TRY(id, integer_member(record, "id"));
  CM_TRY(path, text_member(record, "path"));
  CM_TRY(dir, flag_member(record, "dir"));
  (void)dir;  // read for its type only: a created folder is always a folder
  auto log = logForReport(conn_id);
  if (!log) return {};
  log->update([&](std::vector<CmFileLog>& entries) {
    entries.push_back(finished_entry(id, CmFileAction::createDir, path));
    keep_newest(entries);
  });
  addUnread(conn_id);
  return {};
}

Status CmFileModel::onRename(const std::string& text) {
  CM_TRY(record, decode_object(text));
  CM_TRY(conn_id, integer_member(record, "connId"));
  CM_TRY(path, text_member(record, "path"));
  CM_TRY(new_name, text_member(record, "newName"));
  auto log = logForReport(conn_id);
  if (!log) return {};
  log->update([&](std::vector<CmFileLog>& entries) {
    entries.push_back(finished_entry(0, CmFileAction::rename, path + " -> " + new_name));
    keep_newest(entries);
  });
  addUnread(conn_id);
  return {};
}

#undef CM_TRY

}  // namespace velmora::ui::models
