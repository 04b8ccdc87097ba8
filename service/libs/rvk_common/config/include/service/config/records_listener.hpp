#pragma once
// Stores of the two configuration records, heard by a process that shares the records with another one (the
// native core passes them on to the root service).

#include <filesystem>
#include <optional>

namespace service::config {

struct Config;
struct Config2;

// Called after each store of the main record or of the second one, with that record as it is now in memory (the
// other pointer null). It runs on the storing thread while the store holds that record's lock: the listener must
// not call back into the store. None is set at first; the root service sets none.
using RecordsStoredListener = void (*)(const Config* config, const Config2* config2);
void set_records_stored_listener(RecordsStoredListener listener);

// Tells the listener, if one is set, of a store.
void notify_records_stored(const Config* config, const Config2* config2);

// The file of the first of the two records that could not be read whole at its first access (it held no record,
// held values of the wrong type, or could not be opened or read) and that no store has replaced since; none when
// both records hold what their files hold, or had no file. Such a record holds defaults where its file holds
// more, so it is no copy of the device's records: a process that hands its records to another one hands out none
// while this names a file, or the other would take the defaults over its own. Loads both records when they are not
// yet loaded.
std::optional<std::filesystem::path> record_file_not_read();

}  // namespace service::config
