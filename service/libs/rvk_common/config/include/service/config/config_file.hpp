#pragma once
// The common load and store procedures of the configuration files.
//
// Loading never writes the target and never creates it; a missing file gives the default record silently, a
// damaged one the default record and the line "Failed to load config '{}': {}". A file rejected whole is first
// kept beside itself as "<file>.bad", so that the next store cannot cost the device its identity.
// Storing writes a temporary file (mode 0600 from its creation, flushed to disk) beside the target and renames it
// over the target; a failure logs "Failed to store {} config: {}" and leaves the target as it was.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace service::config {

// TOML files hold UTF-8 only: a text that is not UTF-8 cannot be written, and the store fails with this reason.
inline constexpr std::string_view kSerializeFailure = "Failed to serialize configuration data into TOML";

// The text of the store's failure line, "Failed to store {} config: {}" with the record's suffix and the reason,
// as a caller that reports the failure on shows it.
std::string store_failure_text(std::string_view suffix, std::string_view reason);

// Whether every text is UTF-8. When one is not, logs the store failure of the record `suffix` names ("" for the
// first, "2" for the second, "_local") and returns false: the caller then refuses the value, so the record in
// memory never holds what its file cannot, and the file keeps its last good content.
bool storable_texts(std::string_view suffix, std::initializer_list<std::string_view> texts);
template <class Map>
bool storable_map(std::string_view suffix, const Map& map) {
  for (const auto& [key, value] : map) {
    if (!storable_texts(suffix, {std::string_view(key)})) return false;
    if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
      if (!storable_texts(suffix, {std::string_view(value)})) return false;
    }
  }
  return true;
}

// The reason of a file that exists but cannot be opened: there is nothing to keep a copy of.
inline constexpr std::string_view kConfigOpenFailure = "Failed to load configuration file";

// Why a file that is there gave no text.
enum class ReadFailure {
  Open,      // it cannot be opened at this moment (no permission, no descriptor left)
  Io,        // reading it failed (an I/O error)
  NoRecord,  // it is no regular file, or its text is not UTF-8: it holds no record, now or later
};
struct ReadError {
  ReadFailure kind;
  std::string message;  // kConfigOpenFailure for Open, else "Failed to read configuration file"
};

// The file's text: none when the file does not exist.
velmora::Result<std::optional<std::string>, ReadError> read_config_text(const std::filesystem::path& path);

// Reads, parses and logs as the common load procedure does. `parse` turns the text into a record or a message.
template <class Record, class Parse>
Record load_config_record(const std::filesystem::path& path, Parse&& parse);
// The same, but none (after the same log line) when the file is there and could not be opened or read at this
// moment, for callers that must not take the default record for what the file may hold. A file read and rejected,
// one that is not UTF-8 and something other than a file in its place give the default record, as they hold no
// record to lose (a copy of a rejected file is kept beside it).
template <class Record, class Parse>
std::optional<Record> try_load_config_record(const std::filesystem::path& path, Parse&& parse);

// Logs a rejected load and keeps a copy of a rejected file beside it.
void report_load_failure(const std::filesystem::path& path, const std::string& reason, bool keep_copy);

// The temporary path of a store: the target with its extension replaced by "<pid>_<thread>_<nanoseconds>"; a
// new candidate is built while something exists at one.
std::filesystem::path temporary_store_path(const std::filesystem::path& target);

// The common store procedure; `render` gives the file's text or a message. Returns the failure reason, which has
// been logged, or nothing on success.
std::optional<std::string> store_config_file(const std::filesystem::path& target, std::string_view suffix,
                                             const std::function<velmora::Result<std::string, std::string>()>& render);

template <class Record, class Parse>
std::optional<Record> try_load_config_record(const std::filesystem::path& path, Parse&& parse) {
  auto text = read_config_text(path);
  if (!text) {
    const bool holds_no_record = text.error().kind == ReadFailure::NoRecord;
    report_load_failure(path, text.error().message, holds_no_record);
    if (holds_no_record) return Record{};
    return std::nullopt;
  }
  if (!*text) return Record{};
  auto parsed = parse(std::string_view(**text));
  if (!parsed) {
    report_load_failure(path, "Bad TOML data: " + parsed.error(), true);
    return Record{};
  }
  return std::move(parsed).value();
}

template <class Record, class Parse>
Record load_config_record(const std::filesystem::path& path, Parse&& parse) {
  return try_load_config_record<Record>(path, std::forward<Parse>(parse)).value_or(Record{});
}

}  // namespace service::config
