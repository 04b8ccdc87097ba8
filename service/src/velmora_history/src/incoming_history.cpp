/*
 * Finds an account's incoming-connection history, reads it and writes it as JSON. The account name
 * gives the file's path, the file's text is parsed as TOML, repeated keys are refused, and then
 * the records are converted in file order. One bad record refuses the whole text, so a history is
 * complete or empty, never partial. Loading turns each failure into an empty history and does not
 * take the history lock itself: whoever calls it must hold that lock for the whole read.
 */
#include "service/history/incoming_history.hpp"

#include <sodium.h>

#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/toml.hpp"
#include "service/platform_console/console_user.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/quoted_text.hpp"
#include "velmora/log/log.hpp"

namespace service::history {

namespace {

namespace toml = config::toml;

constexpr std::string_view kLogTarget = "libparlane::ipc";

std::string at_line(const toml::Entry& entry, std::string_view what) {
  return std::string(what) + " at line " + std::to_string(entry.line);
}

// TOML allows a key once per table; the reader keeps repeats for the configuration records, this file has none.
velmora::Result<void, std::string> refuse_repeated_keys(const toml::Table& table) {
  for (const toml::Entry& entry : table.entries) {
    // The first of the repeats is met first, so its line is the one named.
    if (table.count(entry.key) > 1) return velmora::err(at_line(entry, "duplicate key"));
    // Arrays may nest, so their values are walked with a stack, while tables go through a
    // recursive call. The stack takes the last element first: if two records both repeat a key,
    // the later one is reported.
    std::vector<const toml::Value*> pending = {&entry.value};
    while (!pending.empty()) {
      const toml::Value* value = pending.back();
      pending.pop_back();
      if (const toml::Table* inner = value->as_table()) {
        if (auto nested = refuse_repeated_keys(*inner); !nested) return nested;
      } else if (const toml::Array* items = value->as_array()) {
        for (const toml::Value& item : *items) pending.push_back(&item);
      }
    }
  }
  return {};
}

// The index counts from 0, so a second record without a name gives "missing field `name` in
// records[1]". An absent field has no line of its own, hence the index.
velmora::Result<IncomingRecord, std::string> read_record(const toml::Table& table, std::size_t index) {
  IncomingRecord record;
  const std::string where = "records[" + std::to_string(index) + "]";
  // An absent optional key leaves the field as it was, but a present one of the wrong type is
  // refused whether it is required or not.
  auto text = [&](std::string_view key, std::string& out, bool required) -> velmora::Result<void, std::string> {
    const toml::Entry* entry = table.find_last_entry(key);
    if (entry == nullptr) {
      if (required) return velmora::err("missing field `" + std::string(key) + "` in " + where);
      return {};
    }
    const std::string* value = entry->value.as_string();
    if (value == nullptr) return velmora::err(at_line(*entry, "invalid type for `" + std::string(key) + "`"));
    out = *value;
    return {};
  };
  if (auto r = text("address", record.address, true); !r) return velmora::err(r.error());
  if (auto r = text("name", record.name, true); !r) return velmora::err(r.error());
  if (auto r = text("platform", record.platform, true); !r) return velmora::err(r.error());
  const toml::Entry* time = table.find_last_entry("time");
  if (time == nullptr) return velmora::err("missing field `time` in " + where);
  const std::int64_t* value = time->value.as_integer();
  // Negative times must stop here: the cast below would turn -1 into 18446744073709551615.
  if (value == nullptr || *value < 0) return velmora::err(at_line(*time, "invalid value for `time`"));
  record.time = static_cast<std::uint64_t>(*value);
  // A key written as "" and a key left out give the same record.
  if (auto r = text("controller_key", record.controller_key, false); !r) return velmora::err(r.error());
  return record;
}

}  // namespace

std::string account_digest(std::string_view account) {
  // 32 bytes, hence 64 hex digits. The digest is part of file names, so a change to it would leave
  // existing files unfound.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(account.data()), account.size());
  return velmora::to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::filesystem::path incoming_history_path(std::string_view account) {
  std::filesystem::path path = config::Config::file_path("");
  // Without a configuration directory there is no file of any account (never one beside the working directory).
  if (path.empty()) return path;
  // Only the last extension is replaced and the dot is added by the call, so "x.toml" becomes
  // "x.incoming-<digest>.toml". Since the account enters as hex digits, a slash in its name cannot
  // change the directory.
  path.replace_extension("incoming-" + account_digest(account) + ".toml");
  return path;
}

velmora::Result<IncomingHistory, std::string> parse_incoming_history(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return velmora::err(document.error());
  // Must come before the lookups below, which would quietly take the last of several equal keys.
  if (auto repeated = refuse_repeated_keys(*document); !repeated) return velmora::err(repeated.error());
  IncomingHistory history;
  const toml::Entry* records = document->find_last_entry("records");
  // A document without records is an empty history, not an error.
  if (records == nullptr) return history;
  const toml::Array* items = records->value.as_array();
  if (items == nullptr) return velmora::err(at_line(*records, "`records` is not an array of tables"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const toml::Table* table = (*items)[i].as_table();
    if (table == nullptr) return velmora::err(at_line(*records, "`records` is not an array of tables"));
    auto record = read_record(*table, i);
    // Records already read are dropped along with the bad one.
    if (!record) return velmora::err(record.error());
    history.records.push_back(std::move(*record));
  }
  return history;
}

IncomingHistory load_incoming_history(const std::filesystem::path& path) {
  // Logs the reason and answers with an empty history, so a caller cannot tell a failure from an
  // account without connections.
  auto fail = [&](const std::string& reason) {
    VELMORA_LOG_ERROR(kLogTarget, "Failed to load config '{}': {}", path.string(), reason);
    return IncomingHistory{};
  };
  // Only a regular file is read: a pipe in its place would hold the reading thread forever.
  auto text = config::read_config_text(path);
  // Two layers: a failed read is logged here, while a successful one without a text means there is
  // no file and passes silently on the next line.
  if (!text) return fail(text.error().message);
  if (!*text) return {};
  auto history = parse_incoming_history(**text);
  if (!history) return fail(history.error());
  return std::move(*history);
}

// Each member is always written, so a record without a controller key shows "" and not a gap.
std::string incoming_history_array(const IncomingHistory& history) {
  std::string out = "[";
  for (std::size_t i = 0; i < history.records.size(); ++i) {
    const IncomingRecord& r = history.records[i];
    if (i > 0) out += ',';
    out += "{\"address\":";
    velmora::append_json_string(out, r.address);
    out += ",\"name\":";
    velmora::append_json_string(out, r.name);
    out += ",\"platform\":";
    velmora::append_json_string(out, r.platform);
    out += ",\"time\":" + std::to_string(r.time) + ",\"controller_key\":";
    velmora::append_json_string(out, r.controller_key);
    out += '}';
  }
  out += ']';
  return out;
}

std::string incoming_history_json(console_session::ConsoleSession& session) {
  auto user = platform_console::console_user_name(session);
  // The outer test is a console that could not be read, the inner one a console with nobody at it.
  if (!user || !*user) return "[]";
  // Taken after the console was asked, so that query does not keep other readers waiting. The
  // guard lives until the function returns and so covers the whole file read.
  auto lock = history_lock().lock();
  if (!lock) return "[]";
  return incoming_history_array(load_incoming_history(incoming_history_path(**user)));
}

// Built on the first call and shared by the whole process; the lock guards the reading and carries
// no data.
velmora::MarkedMutex<HistoryLockData>& history_lock() {
  static velmora::MarkedMutex<HistoryLockData> lock;
  return lock;
}

}  // namespace service::history
