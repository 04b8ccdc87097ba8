#include "service/ipc/process_state.hpp"

#include <algorithm>

namespace service::ipc {

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

std::vector<std::int32_t> alive_conns(ProcessState& state) {
  std::lock_guard lock(state.alive_conns_mutex);
  return state.alive_conns;
}

bool has_no_active_conns(ProcessState& state) {
  return alive_conns(state).empty() && state.controlling_session_count.load() == 0;
}

std::int64_t get_online_state(ProcessState& state) {
  std::lock_guard lock(state.online_states_mutex);
  std::int64_t largest = 0;
  bool any = false;
  for (const auto& [key, value] : state.online_states) {
    largest = any ? std::max(largest, value) : value;
    any = true;
  }
  return largest;
}

std::uint64_t video_conn_count(ProcessState& state) {
  std::lock_guard lock(state.authorized_mutex);
  return static_cast<std::uint64_t>(
      std::count(state.authorized_conn_kinds.begin(), state.authorized_conn_kinds.end(), std::uint8_t{0}));
}

std::optional<bool> remote_modify_permission_state(ProcessState& state) {
  std::lock_guard lock(state.permissions_mutex);
  bool granted = false;
  for (std::uint32_t word : state.permission_words) {
    const std::uint32_t remote = (word >> 22) & 3u;
    if (remote == 1) return false;
    if (remote == 2) granted = true;
  }
  if (granted) return true;
  return std::nullopt;
}

void insert_switch_sides_uuid(ProcessState& state, std::string_view peer_id, const Uuid& uuid,
                              velmora::async::MonoTime now) {
  std::lock_guard lock(state.switch_sides_mutex);
  state.switch_sides.insert_or_assign(std::string(peer_id), SwitchSidesEntry{now, uuid, false});
}

bool check_switch_sides_uuid(ProcessState& state, const std::optional<Uuid>& uuid, SwitchUuidAction mode,
                             std::string_view peer_id, velmora::async::MonoTime now) {
  if (!uuid) return false;
  std::lock_guard lock(state.switch_sides_mutex);
  for (auto it = state.switch_sides.begin(); it != state.switch_sides.end();) {
    // A moment in the future has no age yet: it is kept.
    const bool expired = now >= it->second.issued && now - it->second.issued >= std::chrono::seconds(10);
    it = expired ? state.switch_sides.erase(it) : std::next(it);
  }
  auto found = state.switch_sides.find(std::string(peer_id));
  if (found == state.switch_sides.end() || found->second.uuid != *uuid || found->second.used) return false;
  if (mode == SwitchUuidAction::Consume) found->second.used = true;
  return true;
}

}  // namespace service::ipc
