#pragma once
// Access from other networks: the mesh node the stand-in core starts as a process of its own, the network this
// device owns (made once and kept in the service's options) and the invitation text another device joins it with.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::parlane {

struct RemoteNetwork {
  std::string name;
  std::string secret;  // never logged; masked_invitation() is what a log may show
};

struct RemoteInvitation {
  RemoteNetwork network;
  std::string address;  // the inviting node's listener, "tcp://host:port"
};

// "VL1-" followed by the base64 of a JSON object holding the network and the listener address.
std::string remote_invitation_text(const RemoteInvitation& invitation);
// Reads a pasted invitation (surrounding blanks allowed); nullopt for anything that is not one.
std::optional<RemoteInvitation> read_remote_invitation(std::string_view text);
// What a log shows of an invitation: its prefix only.
std::string masked_invitation(std::string_view text);

// A fresh network of this device: a random name and a random 32-byte secret, both as hexadecimal text.
RemoteNetwork make_remote_network();

// The mesh node program beside the running app, when there is one.
std::optional<std::filesystem::path> remote_component_beside_app();

// One running node process, ended by its pid when stopped or dropped.
class RemoteNode {
 public:
  RemoteNode() = default;
  RemoteNode(const RemoteNode&) = delete;
  RemoteNode& operator=(const RemoteNode&) = delete;
  // A core state replaced by a fresh one (a reset) ends the node it ran and takes over the other's.
  RemoteNode(RemoteNode&& other) noexcept;
  RemoteNode& operator=(RemoteNode&& other) noexcept;
  ~RemoteNode();

  // Starts the node with the network and a TCP listener on a free port of `listen_host`, joining `peers` (listener
  // addresses); its management portal takes a free loopback port, whatever the listener faces. Stops a node
  // already running first. The empty text on success, else why not.
  std::string start(const std::filesystem::path& program, const RemoteNetwork& network, const std::string& listen_host,
                    const std::vector<std::string>& peers);
  void stop();
  bool running();
  pid_t pid() const { return pid_; }
  const std::string& listener() const { return listener_; }
  const std::string& portal() const { return portal_; }

 private:
  pid_t pid_ = -1;
  std::string listener_;
  std::string portal_;
};

}  // namespace velmora::platform::parlane
