// The file-transfer family. The remote side of a session is a local folder standing for the peer's file system:
// PARLANE_REMOTE_FILES when it is set, else "remote_files/<peer id>" in the configuration folder. Remote paths are
// POSIX paths inside that folder ("/" is its top and the remote home); the local side is this computer's own file
// system. Listings of the local side are answered at once, those of the remote side, and every job, through the
// session's stream ("file_dir", "empty_dirs", "job_progress", "job_done", "job_error", "override_file_confirm").
// Jobs run to their end or to their next conflict inside the call that starts or resumes them.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <algorithm>

#include "file_copy.hpp"
#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/counters.hpp"
#include "velmora/platform/parlane/peer_config.hpp"
#include "velmora/platform/parlane/poster.hpp"
#include "service/config/config.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::platform::parlane {

namespace {

namespace fs = std::filesystem;

// A name or path of the file system as the text of a listing or an event: names are any bytes here, while those
// texts are UTF-8, so each malformed sequence becomes U+FFFD.
std::string text_of(const fs::path& p) { return velmora::to_utf8_lossy(p.native()); }

CoreState& state() { return Core::instance().state; }

// This computer's platform under the names the panes know (any other non-empty name shows as Windows).
std::string local_platform_name() {
#if defined(__APPLE__)
  return "Mac OS";
#elif defined(__ANDROID__)
  return "Android";
#elif defined(__linux__)
  return "Linux";
#else
  return "Windows";
#endif
}

void post_event(const Session& session, nlohmann::json event) {
  post_session_message(session, reply_success(list_of(int32_t{0}, event.dump())));
}

// The peer's remote folder is named as its peer file is: a peer id comes from links and typed ids, and one such as
// "/" or "../x" must not make another folder of this computer the remote side.
fs::path remote_root(const Session& session) {
  if (const char* given = std::getenv("PARLANE_REMOTE_FILES"); given != nullptr && given[0] != '\0') return given;
  return service::config::Config::path("remote_files") / peer_file_name(session.peer_id);
}

// One name of a listing or a rename: a single path component.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A path on one side of the session as a path of this computer. A remote path never leaves the remote folder:
// ".." beyond its top, or a link inside it that leads out, is refused.
velmora::Result<fs::path, std::string> resolve(const Session& session, const std::string& path, bool is_remote) {
  if (!is_remote) {
    if (path.empty()) {
      const char* home = std::getenv("HOME");
      return fs::path(home != nullptr && home[0] == '/' ? home : "/");
    }
    return fs::path(path);
  }
  const fs::path root = remote_root(session);
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path relative = fs::path(path).relative_path().lexically_normal();
  if (!relative.empty() && *relative.begin() == "..") return velmora::err("the path leaves the remote folder: " + path);
  const fs::path joined = relative.empty() || relative == "." ? root : root / relative;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return velmora::err("no such path: " + path);
  const auto [end, ignored] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (end != real_root.end()) return velmora::err("the path leaves the remote folder: " + path);
  return joined;
}

// The remote path of a file of the remote folder (for the listings the UI shows).
std::string remote_text(const std::string& requested) { return requested.empty() ? std::string("/") : requested; }

bool is_hidden(const fs::path& p) { return p.filename().string().starts_with("."); }

int entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_directory(ec)) return entry.is_symlink(ec) ? 2 : 1;  // 2: a link to a directory
  return entry.is_symlink(ec) ? 5 : 4;                                // 5: a link to a file
}

nlohmann::json entry_json(const fs::directory_entry& entry, const std::string& name) {
  std::error_code ec;
  struct stat info {};
  int64_t modified = 0;
  if (::stat(entry.path().c_str(), &info) == 0) modified = static_cast<int64_t>(info.st_mtime);
  const bool dir = entry.is_directory(ec);
  const uintmax_t size = dir ? 0 : entry.file_size(ec);
  return {{"entry_type", entry_type(entry)}, {"modified_time", modified}, {"name", name},
          {"size", ec ? 0 : static_cast<int64_t>(size)}};
}

velmora::Result<nlohmann::json, std::string> list_dir(const fs::path& dir, const std::string& shown, bool hidden,
                                                      int64_t id) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return velmora::err("Failed to read dir " + shown + ": " + ec.message());
  nlohmann::json entries = nlohmann::json::array();
  std::vector<fs::directory_entry> sorted(fs::begin(it), fs::end(it));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& entry : sorted) {
    if (!hidden && is_hidden(entry.path())) continue;
    entries.push_back(entry_json(entry, text_of(entry.path().filename())));
  }
  return nlohmann::json{{"id", id}, {"path", shown}, {"entries", std::move(entries)}};
}

enum class Links { kSkip, kList };

// Every file below `dir`, named relative to it, in a stable order. Links are never followed; a transfer and a
// removal list them so that each is copied or removed as itself (what a link points to is never reached).
std::vector<fs::path> files_below(const fs::path& dir, bool hidden, Links links = Links::kSkip) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!hidden && is_hidden(it->path())) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec)) {
      if (links == Links::kList) files.push_back(it->path().lexically_relative(dir));
      continue;
    }
    if (!it->is_directory(ec)) files.push_back(it->path().lexically_relative(dir));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> empty_dirs_below(const fs::path& dir, bool hidden) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!hidden && is_hidden(it->path())) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec) && !it->is_symlink(ec) && fs::is_empty(it->path(), ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::string shown_path(const fs::path& real, const fs::path& root, bool is_remote) {
  if (!is_remote) return text_of(real);
  const fs::path relative = real.lexically_relative(root);
  return relative.empty() || relative == "." ? "/" : "/" + text_of(relative);
}

void job_error(const Session& s, int64_t id, int64_t file_num, const std::string& err) {
  post_event(s, {{"name", "job_error"}, {"id", std::to_string(id)}, {"file_num", std::to_string(file_num)}, {"err", err}});
}
void job_done(const Session& s, int64_t id, int64_t file_num) {
  post_event(s, {{"name", "job_done"}, {"id", std::to_string(id)}, {"file_num", std::to_string(file_num)}});
}

// The bytes a job counts for an entry: a link counts none.
int64_t entry_size(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(status)) return 0;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// Runs a job from its current file to its end, or to a conflict that needs an answer. Each entry is copied below
// the folders that hold the job's source and target, following no link on the way (see file_copy.hpp).
void run_job(Session& s, FileJob& job) {
  const fs::path source_base = job.source.parent_path();
  const fs::path target_base = job.target.parent_path();
  std::error_code made;
  fs::create_directories(target_base, made);
  while (job.file_num < static_cast<int64_t>(job.files.size())) {
    const fs::path relative = job.files[static_cast<std::size_t>(job.file_num)];
    const fs::path from = job.single_file ? job.source : job.source / relative;
    const fs::path from_relative = job.single_file ? job.source.filename() : job.source.filename() / relative;
    const fs::path to_relative = job.single_file ? job.target.filename() : job.target.filename() / relative;
    if (exists_below(target_base, to_relative)) {
      std::optional<bool> answer = job.override_all;
      if (!answer && job.answer_for_current) answer = job.answer_for_current;
      job.answer_for_current.reset();
      if (!answer) {
        job.waiting = true;
        const bool identical = same_contents_below(source_base, from_relative, target_base, to_relative);
        post_event(s, {{"name", "override_file_confirm"}, {"id", std::to_string(job.id)},
                       {"file_num", std::to_string(job.file_num)}, {"read_path", text_of(from)},
                       {"is_identical", identical ? "true" : "false"},
                       {"is_upload", job.is_remote ? "false" : "true"}});
        return;
      }
      if (!*answer) {
        ++job.file_num;
        continue;
      }
    }
    // A connection the tests drop mid-copy: the partial copy stays, and nothing more is heard of the job.
    const int64_t most = state().cut_copies_after;
    auto copied = copy_below(source_base, from_relative, target_base, to_relative, most);
    if (copied) counters().copied_bytes += *copied;
    if (!copied && copied.error() == kCopyCutShort) {
      counters().copied_bytes += most;
      state().cut_copies_after = -1;
      // Back on the line, the core offers the interrupted transfer again, from the file it stopped in.
      const nlohmann::json last{{"remote", job.is_remote ? job.path_text : job.to_text},
                                {"to", job.is_remote ? job.to_text : job.path_text},
                                {"show_hidden", job.include_hidden}, {"file_num", job.file_num},
                                {"is_remote", job.is_remote}};
      if (state().cut_ends_session) {
        // The connection is lost: the UI hears of it as of any lost connection, and the job comes back with the
        // session once the UI reconnects (session_reconnect).
        state().cut_ends_session = false;
        s.interrupted_job = last;
        lose_connection(s);
        return;
      }
      post_event(s, {{"name", "load_last_job"}, {"value", last.dump()}});
      return;
    }
    if (most >= 0 && copied) state().cut_copies_after = std::max<int64_t>(0, most - *copied);
    if (!copied) {
      job_error(s, job.id, job.file_num, copied.error());
      job.failed = true;
      return;
    }
    job.finished_size += entry_size(from);
    post_event(s, {{"name", "job_progress"}, {"id", std::to_string(job.id)}, {"file_num", std::to_string(job.file_num)},
                   {"speed", "0"}, {"finished_size", std::to_string(job.finished_size)}});
    ++job.file_num;
  }
  job.done = true;
  job_done(s, job.id, job.file_num);
}

// Sets up a transfer: its source and target on this computer and its files (links among them, copied as links);
// the answer is the failure text.
std::optional<std::string> prepare_job(const Session& s, FileJob& job, const std::string& path, const std::string& to) {
  auto source = resolve(s, path, job.is_remote);
  if (!source) return source.error();
  auto target = resolve(s, to, !job.is_remote);
  if (!target) return target.error();
  job.source = *source;
  job.target = *target;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(job.source, ec);
  if (fs::is_directory(status)) {
    job.files = files_below(job.source, job.include_hidden, Links::kList);
  } else if (fs::exists(status)) {
    job.single_file = true;
    job.files = {job.source.filename()};
  } else {
    return "No such file: " + path;
  }
  for (const fs::path& file : job.files) job.total_size += entry_size(job.single_file ? job.source : job.source / file);
  return std::nullopt;
}

Session* find_session(const CallArgs& args) {
  auto found = state().sessions.find(args.get_session("sessionId"));
  return found == state().sessions.end() ? nullptr : &found->second;
}

template <class F>
Handler with_session(F f) {
  return [f](Call& call) -> Reply {
    Session* session = find_session(call.args);
    if (session == nullptr) {
      return Reply::error("SESSION_NOT_FOUND", "session " + call.args.get_session("sessionId") + " was not added");
    }
    return f(*session, call.args);
  };
}

int64_t act_id(const CallArgs& a) { return a.get_int("actId"); }

// The handlers, one per core function; each is given the session the call names.

// The remote side is what the peer said of itself; the UI shows a busy indicator until that is known.
Reply get_platform(Session& s, const CallArgs& a) {
  return Reply::ok(a.get_bool("isRemote") ? s.peer_platform : local_platform_name());
}

Reply read_local_dir(Session& s, const CallArgs& a) {
  auto dir = resolve(s, a.get_text("path"), false);
  auto listing = list_dir(*dir, text_of(*dir), a.get_bool("showHidden"), 0);
  if (!listing) return Reply::error("READ_DIR_FAILED", listing.error());
  return Reply::ok(listing->dump());
}

Reply read_remote_dir(Session& s, const CallArgs& a) {
  const std::string path = a.get_text("path");
  if (const auto scripted = state().scripted_listings.find(remote_text(path)); scripted != state().scripted_listings.end()) {
    const nlohmann::json listing{{"id", 0}, {"path", remote_text(path)}, {"entries", scripted->second}};
    post_event(s, {{"name", "file_dir"}, {"is_local", "false"}, {"value", listing.dump()}});
    return Reply::ok();
  }
  auto dir = resolve(s, path, true);
  auto listing = dir ? list_dir(*dir, remote_text(path), a.get_bool("includeHidden"), 0)
                     : velmora::Result<nlohmann::json, std::string>(velmora::err(dir.error()));
  if (!listing) {
    job_error(s, 0, 0, listing.error());
  } else {
    post_event(s, {{"name", "file_dir"}, {"is_local", "false"}, {"value", listing->dump()}});
  }
  return Reply::ok();
}

Reply read_dir_to_remove(Session& s, const CallArgs& a) {
  const bool remote = a.get_bool("isRemote");
  const std::string path = a.get_text("path");
  auto dir = resolve(s, path, remote);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) {
    job_error(s, act_id(a), 0, dir ? "Not a directory: " + path : dir.error());
    return Reply::ok();
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const fs::path& file : files_below(*dir, a.get_bool("showHidden"), Links::kList)) {
    entries.push_back(entry_json(fs::directory_entry(*dir / file), text_of(file)));
  }
  const nlohmann::json listing{{"id", act_id(a)}, {"path", path}, {"entries", std::move(entries)}};
  post_event(s, {{"name", "file_dir"}, {"is_local", remote ? "false" : "true"}, {"value", listing.dump()}});
  return Reply::ok();
}

// The empty folders below the call's path on one side, as listings without entries.
velmora::Result<nlohmann::json, std::string> empty_dirs(Session& s, const CallArgs& a, bool remote) {
  const std::string path = a.get_text("path");
  VELMORA_TRY(fs::path dir, resolve(s, path, remote));
  const fs::path root = remote ? remote_root(s) : fs::path();
  nlohmann::json list = nlohmann::json::array();
  for (const fs::path& found : empty_dirs_below(dir, a.get_bool("includeHidden"))) {
    list.push_back({{"id", 0}, {"path", shown_path(found, root, remote)}, {"entries", nlohmann::json::array()}});
  }
  return list;
}

Reply read_local_empty_dirs(Session& s, const CallArgs& a) {
  auto list = empty_dirs(s, a, false);
  return list ? Reply::ok(list->dump()) : Reply::error("READ_DIR_FAILED", list.error());
}

Reply read_remote_empty_dirs(Session& s, const CallArgs& a) {
  auto list = empty_dirs(s, a, true);
  if (!list) return Reply::error("READ_DIR_FAILED", list.error());
  const nlohmann::json value{{"path", a.get_text("path")}, {"empty_dirs", *list}};
  post_event(s, {{"name", "empty_dirs"}, {"value", value.dump()}});
  return Reply::ok();
}

// Sets a job up and keeps it under its act id; `run` runs it at once (to its end or its first conflict).
Reply start_job(Session& s, const CallArgs& a, bool run) {
  FileJob job;
  job.id = act_id(a);
  job.is_remote = a.get_bool("isRemote");
  job.include_hidden = a.get_bool("includeHidden");
  job.file_num = std::max<int64_t>(0, a.get_int("fileNum"));
  job.path_text = a.get_text("path");
  job.to_text = a.get_text("to");
  if (auto failed = prepare_job(s, job, a.get_text("path"), a.get_text("to"))) {
    job_error(s, job.id, job.file_num, *failed);
    return Reply::ok();
  }
  if (job.is_remote) {
    // The size of what is coming, as the remote side reports it before a download.
    nlohmann::json entries = nlohmann::json::array();
    for (const fs::path& file : job.files) {
      entries.push_back(entry_json(fs::directory_entry(job.single_file ? job.source : job.source / file), text_of(file)));
    }
    const nlohmann::json listing{{"id", job.id}, {"path", a.get_text("path")}, {"entries", std::move(entries)}};
    post_event(s, {{"name", "file_dir"}, {"is_local", "false"}, {"value", listing.dump()}});
  }
  if (!job.is_remote && !job.single_file) {
    // The totals of a folder being uploaded, as the sending side reports them before its first file.
    const nlohmann::json info{{"id", job.id}, {"num_entries", job.files.size()},
                              {"total_size", static_cast<double>(job.total_size)}};
    post_event(s, {{"name", "update_folder_files"}, {"info", info.dump()}});
  }
  FileJob& kept = state().file_jobs[a.get_session("sessionId")][job.id] = std::move(job);
  if (run) run_job(s, kept);
  return Reply::ok();
}

Reply send_files(Session& s, const CallArgs& a) { return start_job(s, a, true); }
Reply add_job(Session& s, const CallArgs& a) { return start_job(s, a, false); }

Reply resume_job(Session& s, const CallArgs& a) {
  auto& jobs = state().file_jobs[a.get_session("sessionId")];
  auto found = jobs.find(act_id(a));
  if (found == jobs.end()) return Reply::error("JOB_NOT_FOUND", "no job " + std::to_string(act_id(a)));
  if (!found->second.done && !found->second.waiting) run_job(s, found->second);
  return Reply::ok();
}

Reply cancel_job(Session&, const CallArgs& a) {
  auto& jobs = state().file_jobs[a.get_session("sessionId")];
  if (jobs.erase(act_id(a)) == 0) return Reply::error("JOB_NOT_FOUND", "no job " + std::to_string(act_id(a)));
  return Reply::ok();
}

// The answer to the conflict a job waits on; the job then runs on.
Reply confirm_override_file(Session& s, const CallArgs& a) {
  auto& jobs = state().file_jobs[a.get_session("sessionId")];
  auto found = jobs.find(act_id(a));
  if (found == jobs.end() || !found->second.waiting || found->second.file_num != a.get_int("fileNum")) {
    return Reply::error("JOB_NOT_FOUND", "no conflict " + std::to_string(a.get_int("fileNum")) + " of job " +
                                             std::to_string(act_id(a)));
  }
  FileJob& job = found->second;
  job.waiting = false;
  const bool override_file = a.get_bool("needOverride");
  if (a.get_bool("remember")) job.override_all = override_file;
  job.answer_for_current = override_file;
  run_job(s, job);
  return Reply::ok();
}

Reply create_dir(Session& s, const CallArgs& a) {
  auto dir = resolve(s, a.get_text("path"), a.get_bool("isRemote"));
  std::error_code ec;
  if (dir) fs::create_directories(*dir, ec);
  if (!dir || ec) {
    job_error(s, act_id(a), 0, dir ? ec.message() : dir.error());
  } else {
    job_done(s, act_id(a), 0);
  }
  return Reply::ok();
}

Reply rename_file(Session& s, const CallArgs& a) {
  const std::string new_name = a.get_text("newName");
  auto from = resolve(s, a.get_text("path"), a.get_bool("isRemote"));
  std::error_code ec;
  if (!from) {
    job_error(s, act_id(a), 0, from.error());
  } else if (!is_plain_name(new_name)) {
    // A new name is a name, never a path that would move the file elsewhere.
    job_error(s, act_id(a), 0, "Invalid name: " + new_name);
  } else if (fs::exists(from->parent_path() / new_name, ec)) {
    job_error(s, act_id(a), 0, "A file named " + new_name + " already exists");
  } else {
    fs::rename(*from, from->parent_path() / new_name, ec);
    if (ec) {
      job_error(s, act_id(a), 0, ec.message());
    } else {
      job_done(s, act_id(a), 0);
    }
  }
  return Reply::ok();
}

Reply remove_file(Session& s, const CallArgs& a) {
  auto file = resolve(s, a.get_text("path"), a.get_bool("isRemote"));
  const int64_t file_num = a.get_int("fileNum");
  std::error_code ec;
  if (!file) {
    job_error(s, act_id(a), file_num, file.error());
  } else if (fs::is_directory(fs::symlink_status(*file, ec)) || !fs::remove(*file, ec)) {
    job_error(s, act_id(a), file_num, ec ? ec.message() : "Not a file: " + a.get_text("path"));
  } else {
    job_done(s, act_id(a), file_num);
  }
  return Reply::ok();
}

Reply remove_all_empty_dirs(Session& s, const CallArgs& a) {
  const bool remote = a.get_bool("isRemote");
  auto dir = resolve(s, a.get_text("path"), remote);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) {
    job_error(s, act_id(a), 0, dir ? "Not a directory: " + a.get_text("path") : dir.error());
  } else if (remote && fs::equivalent(*dir, remote_root(s), ec)) {
    job_error(s, act_id(a), 0, "The remote folder itself is not removed");
  } else if (!files_below(*dir, true, Links::kList).empty()) {
    // A link left below counts as a file: it goes only when the user was asked for it.
    job_error(s, act_id(a), 0, "The directory still holds files");
  } else {
    fs::remove_all(*dir, ec);
    if (ec) {
      job_error(s, act_id(a), 0, ec.message());
    } else {
      job_done(s, act_id(a), 0);
    }
  }
  return Reply::ok();
}

struct FileHandler {
  Fn fn;
  Reply (*handle)(Session&, const CallArgs&);
};

const FileHandler kFileHandlers[] = {
    {Fn::session_get_platform, get_platform},
    {Fn::session_read_local_dir_sync, read_local_dir},
    {Fn::session_read_remote_dir, read_remote_dir},
    {Fn::session_read_dir_to_remove_recursive, read_dir_to_remove},
    {Fn::session_read_local_empty_dirs_recursive_sync, read_local_empty_dirs},
    {Fn::session_read_remote_empty_dirs_recursive_sync, read_remote_empty_dirs},
    {Fn::session_send_files, send_files},
    {Fn::session_add_job, add_job},
    {Fn::session_resume_job, resume_job},
    {Fn::session_cancel_job, cancel_job},
    {Fn::session_set_confirm_override_file, confirm_override_file},
    {Fn::session_create_dir, create_dir},
    {Fn::session_rename_file, rename_file},
    {Fn::session_remove_file, remove_file},
    {Fn::session_remove_all_empty_dirs, remove_all_empty_dirs},
};

}  // namespace

void add_file_handlers(HandlerMap& h) {
  for (const FileHandler& handler : kFileHandlers) h[handler.fn] = with_session(handler.handle);
}

}  // namespace velmora::platform::parlane

namespace velmora::platform::parlane {

// Drops onto the remote screen land in the same folder as the file transfers.
std::filesystem::path session_remote_root(const Session& session) { return remote_root(session); }

}  // namespace velmora::platform::parlane
