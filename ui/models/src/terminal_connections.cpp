#include "velmora/ui/models/terminal_connections.hpp"

namespace velmora::ui::models {

std::string terminalConnectionTag(const std::string& peerId) { return "terminal_" + peerId; }

TerminalConnectionManager::TerminalConnectionManager(runtime::ObjectRegistry& registry, Hooks hooks)
    : registry_(registry), hooks_(std::move(hooks)) {}

TerminalConnectionManager::~TerminalConnectionManager() {
  for (auto& [peer, connection] : connections_) {
    registry_.remove<FFI>(terminalConnectionTag(peer));
    if (hooks_.close && connection) hooks_.close(std::move(connection));
  }
}

std::shared_ptr<FFI> TerminalConnectionManager::getConnection(const std::string& peerId,
                                                              const TerminalConnectParams& params) {
  auto found = connections_.find(peerId);
  if (found == connections_.end() || !found->second || found->second->closed()) {
    log("Creating new terminal connection for peer " + peerId);
    std::shared_ptr<FFI> connection = hooks_.open ? hooks_.open(peerId, params) : nullptr;
    if (!connection) return nullptr;
    connections_[peerId] = connection;
    counts_[peerId] = 1;  // also when a closed connection of the peer is replaced
    registry_.put(connection, terminalConnectionTag(peerId));
    log("New connection created. Total connections: " + std::to_string(connections_.size()));
    return connection;
  }
  const int count = ++counts_[peerId];
  log("Reusing existing connection for peer " + peerId + ". Reference count: " + std::to_string(count));
  return found->second;
}

std::shared_ptr<FFI> TerminalConnectionManager::getExistingConnection(const std::string& peerId) const {
  auto found = connections_.find(peerId);
  return found == connections_.end() ? nullptr : found->second;
}

bool TerminalConnectionManager::hasConnection(const std::string& peerId) const {
  auto found = connections_.find(peerId);
  return found != connections_.end() && found->second && !found->second->closed();
}

int TerminalConnectionManager::getTerminalCount(const std::string& peerId) const {
  auto found = counts_.find(peerId);
  return found == counts_.end() ? 0 : found->second;
}

void TerminalConnectionManager::releaseConnection(const std::string& peerId) {
  const int count = getTerminalCount(peerId);
  log("Releasing connection for peer " + peerId + ". Current ref count: " + std::to_string(count));
  if (count > 1) {
    counts_[peerId] = count - 1;
    log("Connection still in use. New ref count: " + std::to_string(count - 1));
    return;
  }
  auto found = connections_.find(peerId);
  if (found == connections_.end()) return;
  log("Closing connection for peer " + peerId + " (last reference)");
  std::shared_ptr<FFI> connection = std::move(found->second);
  connections_.erase(found);
  counts_.erase(peerId);
  registry_.remove<FFI>(terminalConnectionTag(peerId));
  if (hooks_.close && connection) hooks_.close(std::move(connection));
}

}  // namespace velmora::ui::models
