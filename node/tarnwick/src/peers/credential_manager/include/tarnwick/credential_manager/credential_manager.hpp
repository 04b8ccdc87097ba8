#pragma once
// The credential store of one network instance: credential id -> entry, behind one mutex, with its optional file.
//
// The file is read once (load_from_file, when the instance's context is built) and written whole after every
// change (save_to_file): into a new temporary file of a name of its own ("<path>.tmp." and six random characters),
// readable by its owner only, flushed to disk, then renamed over the old one, so a reader never meets half a file,
// also while another instance saves the same file. A missing or unreadable file gives an empty store silently; a
// malformed one an empty store and a warning.
//
// Threads: every method may be called from any thread; the mutex is held for short stretches only (save_to_file
// holds it while it writes: call it off the instance's executor, through a blocking pool).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/credential_manager/credential_entry.hpp"

namespace tarnwick::credential_manager {

class CredentialManager {
 public:
  explicit CredentialManager(std::optional<std::filesystem::path> path);
  CredentialManager(const CredentialManager&) = delete;
  CredentialManager& operator=(const CredentialManager&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }

  void load_from_file();
  // Writes the store; a failure is logged ("failed to save credentials to disk") and the store keeps its state.
  // Returns whether the file now holds the store (true without a path).
  bool save_to_file();

  // Runs f(CredentialMap&) under the store's lock and returns its result (f must not block).
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(credentials_);
  }
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(credentials_));
  }

  // Removes the entry under `id` (exact text); whether one was there.
  bool remove(const std::string& id);
  // The entries whose expiry lies after `now` (Unix seconds), in store order.
  std::vector<std::pair<std::string, CredentialEntry>> unexpired(std::int64_t now) const;
  // True when an unexpired entry's public key text equals `pubkey_base64`.
  bool has_unexpired_pubkey(std::string_view pubkey_base64, std::int64_t now) const;

 private:
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;  // guards credentials_
  CredentialMap credentials_;
};

}  // namespace tarnwick::credential_manager
