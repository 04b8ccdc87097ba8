#pragma once
// The core's file of one peer: the peer options and the peer UI options, in
// <configuration directory>/peers/<peer file name>.toml. The service keeps no file per peer; only the core
// writes these, with the configuration store's TOML form and its load and store procedures.
//
//   [options]       peer options ("alias", "force-always-relay", ...)
//   [ui_options]    peer UI options (window frames, "velmora-last-screen", ...)
//   [info]          what the peer said of itself in its last session: "username", "hostname", "platform"
//   [[port_forwards]] one per rule: local_port, remote_host, remote_port
// Each table reads as empty unless every value in it is a string; other keys are ignored and dropped at the next
// store. A rule with a missing or mistyped field is dropped the same way.

#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

// The file name of a peer id without ".toml": letters, digits, "-" and "_" stay, and so does "." except in front;
// every other byte becomes "%" and two upper-case hexadecimal digits. Ids are typed by users and come from peers,
// so no id can name a path outside the peers folder ("../x", "a/b", ".", ".."). The empty id has no file name.
std::string peer_file_name(std::string_view id);

// A port forward kept for the peer: connections to the local port reach remote_host:remote_port on its side.
struct PortForwardRule {
  int32_t local_port = 0;
  std::string remote_host;
  int32_t remote_port = 0;
  bool operator==(const PortForwardRule&) const = default;
};

struct PeerConfig {
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_options;
  std::map<std::string, std::string> info;
  std::vector<PortForwardRule> port_forwards;  // one per local port, in the order they were added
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

}  // namespace velmora::platform::parlane
