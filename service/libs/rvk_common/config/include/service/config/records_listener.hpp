#pragma once
// Stores of the two configuration records, heard by a process that shares the records with another one (the
// native core passes them on to the root service).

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

}  // namespace service::config
