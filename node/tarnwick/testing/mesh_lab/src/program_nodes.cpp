#include "tarnwick/mesh_lab/program_nodes.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarnwick::mesh_lab {

std::string tarnwick_core_path() {
  const char* bin = std::getenv("VELMORA_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("VELMORA_BIN_DIR is not set");
  const std::string path = std::string(bin) + "/tarnwick-core";
  if (!std::filesystem::exists(path)) throw std::runtime_error("the program is not built: " + path);
  return path;
}

std::string program_node_toml(const std::string& name, const std::string& ipv4, const std::string& peer) {
  std::string toml = "instance_name = \"" + name + "\"\nhostname = \"" + name + "\"\nipv4 = \"" + ipv4 +
                     "\"\ndhcp = false\nstun_servers = []\n"
                     "listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\"]\n"
                     "[network_identity]\nnetwork_name = \"mesh-lab\"\nnetwork_secret = \"mesh-lab-secret\"\n"
                     "[flags]\nenable_ipv6 = false\n";
  if (!peer.empty()) toml += "[[peer]]\nuri = \"" + peer + "\"\n";
  return toml;
}

}  // namespace tarnwick::mesh_lab
