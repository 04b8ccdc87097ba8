#pragma once
// The loopback peer's product side (velmora_peer.cpp): its answers to the product session requests, the drop
// records it adds to "velmora-file-progress", their cancel, and the backdoor's set-up of the peer. Each needs the
// core's state mutex.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/platform/parlane/core.hpp"

namespace velmora::platform::parlane {

// Answers a "velmora-…" session request of `session` (named `session_id`) with its session event.
void velmora_session_request(Session& session, const std::string& session_id, const std::string& key,
                             const std::string& value);
// The drops of this core as transfer records (owner "core"), oldest first.
nlohmann::ordered_json velmora_drop_records();
// A cancel request {"key", "owner"} for a drop of this core: the setting result ("" when the copy stops), or none
// when the request names another owner.
std::optional<std::string> cancel_velmora_drop(const nlohmann::json& request);
// Makes the session's peer a product Mac as `command` describes ("platform", "additions", "displays" with
// "width", "height" and "owned", "display_replies", "workspace_moves"); false for a malformed command.
bool velmora_peer_command(Session& session, const nlohmann::json& command);
// The "peer_info" event the product peer reports.
nlohmann::json velmora_peer_info_event(const Session& session);
// The folder that stands for the session's remote file system (handlers_files.cpp).
std::filesystem::path session_remote_root(const Session& session);

}  // namespace velmora::platform::parlane
