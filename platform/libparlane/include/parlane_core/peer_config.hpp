#pragma once
// The core's file of one peer: the peer options and the peer UI options, in
// <configuration directory>/peers/<peer file name>.toml. The service keeps no file per peer; only the core
// writes these, with the configuration store's TOML form and its load and store procedures.
//
//   [options]       peer options ("alias", "force-always-relay", ...)
//   [ui_options]    peer UI options (window frames, "velmora-last-screen", ...)
// Each table reads as empty unless every value in it is a string; other keys are ignored and dropped at the next
// store.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace parlane {

// The file name of a peer id without ".toml": letters, digits, "-" and "_" stay, and so does "." except in front;
// every other byte becomes "%" and two upper-case hexadecimal digits. Ids are typed by users and come from peers,
// so no id can name a path outside the peers folder ("../x", "a/b", ".", ".."). The empty id has no file name.
std::string peer_file_name(std::string_view id);

struct PeerConfig {
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_options;
  bool operator==(const PeerConfig&) const = default;

  // The peer's file; the empty path when the id is empty or there is no configuration directory.
  static std::filesystem::path path(std::string_view id);
  // Reads the peer's file: the empty record when it is missing, or damaged (logged, and kept as "<file>.bad").
  static PeerConfig load(std::string_view id);
  // Replaces the peer's file whole (creating the peers folder); a failure is logged and changes nothing.
  static void store(std::string_view id, const PeerConfig& record);

  static velmora::Result<PeerConfig, std::string> from_toml(std::string_view text);
  std::string to_toml() const;
};

}  // namespace parlane
