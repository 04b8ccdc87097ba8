#pragma once
// What the namespace checks that run real tarnwick-core programs share: where the built program is, and the
// configuration of one such node in the lab's network.

#include <string>

namespace tarnwick::mesh_lab {

// The tarnwick-core program of this build (VELMORA_BIN_DIR); throws when the variable is unset or the program is
// not built.
std::string tarnwick_core_path();

// A node named `name` with the static address `ipv4`, listening on TCP and UDP port 11010 in the "mesh-lab"
// network, with `peer` as its one configured peer URL (none when empty).
std::string program_node_toml(const std::string& name, const std::string& ipv4, const std::string& peer);

}  // namespace tarnwick::mesh_lab
