#pragma once
// The process-wide records and caches of the configuration store (internal).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/local_config.hpp"
#include "velmora/log/log.hpp"

namespace service::config::detail {

// What the first-use procedure of a record gives: the record, whether a store it made failed, and whether the
// file could be read. A file that is there but cannot be read at this moment (no descriptor left, no permission,
// an I/O error) gives the default record with `read` false. A file that held no record (rejected, not UTF-8, no
// key, no regular file), values the record could not take or not every key its writer writes gives `kept`: it is
// not replaced by what the store makes up for itself, until the record changes.
template <class T>
struct FirstLoad {
  T record{};
  bool unsaved = false;
  bool read = true;
  bool kept = false;
};

// The reason logged for a store refused because the record's file could not be read.
inline constexpr std::string_view kUnreadFileKept =
    "Failed to write configuration file: it could not be read, and is kept until it reads again";

// A record loaded on its first access of any kind, then guarded by a reader-writer lock. The load runs under a
// one-time guard before the lock is ever taken, so it may store the record without the lock: no other thread can
// see the record yet, and concurrent first accesses wait for it.
template <class T>
struct LazyCell {
  std::mutex init_mutex;
  std::atomic<bool> loaded{false};
  // The file was there but could not be read at the last try. Readers get the default record (with the changes
  // made since), no store may replace the file, which may hold the device's identity, and every access tries the
  // file again. Changed under the exclusive lock.
  std::atomic<bool> unread{false};
  std::shared_mutex lock;  // guards value, unsaved and pending once loaded
  T value{};
  // The live record holds something its file lacks: the last save failed (a full disk, say). The next save of the
  // record writes it even when nothing changed since.
  bool unsaved = false;
  // The changes made while the file could not be read, in order; made again on the file's record once it reads.
  std::vector<std::function<bool(T&)>> pending;
  // The file keeps its text until the record changes: it held no record (rejected, not UTF-8, no key, no regular
  // file), values of the wrong type that the record could not take, or not every key its writer writes (cut short,
  // most likely). What the store makes up for itself meanwhile (an id, a key pair, a salt) stays in memory and
  // reaches the file with the first change. Until then the record may hold defaults where the device's records
  // hold more: no copy of them to hand to another process.
  std::atomic<bool> keep_file{false};

  // Loads the record at its first access, and again at every access while its file could not be read. When the
  // file reads after failed tries, the changes made meanwhile are made on its record, which is then saved with
  // `save`; returns true then.
  template <class Loader, class Save>
  bool ensure(Loader&& loader, Save&& save) {
    if (loaded.load(std::memory_order_acquire) && !unread.load(std::memory_order_acquire)) return false;
    std::lock_guard guard(init_mutex);
    if (loaded.load(std::memory_order_relaxed) && !unread.load(std::memory_order_relaxed)) return false;
    const bool retry = loaded.load(std::memory_order_relaxed);
    FirstLoad<T> first = loader();
    if (retry && !first.read) return false;
    {
      std::unique_lock write(lock);
      bool changed = false;
      for (auto& change : pending) changed = change(first.record) || changed;
      pending.clear();
      value = std::move(first.record);
      unsaved = changed ? !save(value) : first.unsaved;
      const bool replaced = changed && !unsaved;
      keep_file.store(first.kept && !replaced, std::memory_order_release);
      unread.store(!first.read, std::memory_order_release);
    }
    loaded.store(true, std::memory_order_release);
    return retry;
  }

  void reset() {
    std::lock_guard guard(init_mutex);
    std::unique_lock write(lock);
    value = T{};
    unsaved = false;
    pending.clear();
    keep_file.store(false, std::memory_order_release);
    unread.store(false, std::memory_order_release);
    loaded.store(false, std::memory_order_release);
  }
};

// What a change of a live record came to.
enum class SaveOutcome {
  Unchanged,  // the change changed nothing and the file already holds the record: nothing written
  Saved,      // the record was written to its file
  NotSaved,   // the record in memory holds the change, its file does not (logged, or held on purpose)
};

// Where a change comes from: a caller that changes the record, or the store filling in what a getter found missing
// (a new id, key pair or salt), which waits in memory while the file keeps its text (LazyCell::keep_file).
enum class ChangeKind { Change, FillIn };

// With `cell.lock` held exclusively: applies `change` (true when it changed the record) to the live record and
// saves it with `save` (true when the file was written) when it changed, or when an earlier save failed, so that
// the file catches up with memory at the next store of the record even when that store changes nothing.
// While the file could not be read nothing is saved over it: the store fails (logged with the record's `suffix`),
// and the change, which must therefore hold its arguments by value, is kept to be made on the file's record.
template <class T, class Change, class Save>
SaveOutcome change_live(LazyCell<T>& cell, std::string_view suffix, Change&& change, Save&& save,
                        ChangeKind kind = ChangeKind::Change) {
  const bool changed = change(cell.value);
  if (cell.unread.load(std::memory_order_relaxed)) {
    if (changed) cell.pending.emplace_back(change);
    if (!changed && !cell.unsaved) return SaveOutcome::Unchanged;
    cell.unsaved = true;
    VELMORA_LOG_ERROR("rvk_common::config", "Failed to store {} config: {}", suffix, kUnreadFileKept);
    return SaveOutcome::NotSaved;
  }
  if (!changed && !cell.unsaved) return SaveOutcome::Unchanged;
  if (kind == ChangeKind::FillIn && cell.keep_file.load(std::memory_order_relaxed)) {
    return changed ? SaveOutcome::NotSaved : SaveOutcome::Unchanged;
  }
  cell.unsaved = !save(cell.value);
  if (cell.unsaved) return SaveOutcome::NotSaved;
  cell.keep_file.store(false, std::memory_order_release);
  return SaveOutcome::Saved;
}

// Config2::store, with the reason of a failure (logged already) instead of false.
std::optional<std::string> store_config2(const Config2& record);

// CONFIG, CONFIG2 and the local configuration, each loaded by its own first-use procedure when returned.
LazyCell<Config>& live_config();
LazyCell<Config2>& live_config2();
LazyCell<LocalConfig>& live_local_config();
// The cells without loading them (for resets).
LazyCell<Config>& config_cell();
LazyCell<Config2>& config2_cell();
LazyCell<LocalConfig>& local_config_cell();

// KEY_PAIR: the cache of the device key pair.
struct KeyPairCache {
  std::mutex mutex;  // guards pair
  std::optional<std::pair<velmora::Bytes, velmora::Bytes>> pair;
};
KeyPairCache& key_pair_cache();

// TRUSTED_DEVICES_CACHE.
struct TrustedDevicesCache {
  std::shared_mutex mutex;  // guards loaded and devices
  bool loaded = false;
  std::vector<TrustedDevice> devices;
};
TrustedDevicesCache& trusted_devices_cache();

// Background stores of a newly made key pair, counted so that tests can wait for them. The process's exit waits
// for them too: a store thread is detached, and the records it writes into and this count are destroyed at exit.
// This is made after the live record a store writes into, so it is destroyed, and waits, before it.
struct BackgroundStores {
  BackgroundStores() = default;
  BackgroundStores(const BackgroundStores&) = delete;
  BackgroundStores& operator=(const BackgroundStores&) = delete;
  ~BackgroundStores() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return running == 0; });
  }

  std::mutex mutex;  // guards running
  std::condition_variable finished;
  int running = 0;
};
BackgroundStores& background_stores();

// Resets of the state owned by other files.
void reset_machine_uid();
void reset_temporary_password();
void reset_fingerprint();
void reset_logging_setup();

}  // namespace service::config::detail

namespace service::config::detail {
// <app>.toml as Config::load reads it (with its log lines), with what the load found.
LoadedRecord<Config> load_config_file();
// The device key pair (Config::get_key_pair). A pair is made, and stored by a background thread, when the cache is
// empty and the file holds none; when the file could not be read, only with `make_when_unreadable`, and otherwise
// the empty pair comes back uncached.
std::pair<velmora::Bytes, velmora::Bytes> key_pair(bool make_when_unreadable);
// The public key of the cached key pair; when the cache is empty, the pair stored in <app>.toml is read and
// cached. Never makes a pair. None when there is none.
std::optional<velmora::Bytes> cached_or_stored_public_key();
}  // namespace service::config::detail
