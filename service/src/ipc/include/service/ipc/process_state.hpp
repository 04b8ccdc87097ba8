#pragma once
// The values the request dispatcher keeps or reads for the whole process: counts, the connection lists a session
// process fills (nothing in the service adds to them), and the side-switch codes.
//
// Threads: each value has its own lock or is atomic; no function holds two locks.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ipc/payloads.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/uuid.hpp"

namespace service::ipc {

using Uuid = velmora::UuidBytes;

struct SwitchSidesEntry {
  velmora::async::MonoTime issued;
  Uuid uuid{};
  bool used = false;
};

struct ProcessState {
  std::atomic<std::uint64_t> controlling_session_count{0};
  std::atomic<std::int64_t> last_click_time{0};
  std::atomic<std::int64_t> last_mouse_move_time{0};

  std::mutex alive_conns_mutex;  // guards alive_conns
  std::vector<std::int32_t> alive_conns;

  std::mutex authorized_mutex;  // guards authorized_conn_kinds
  std::vector<std::uint8_t> authorized_conn_kinds;  // the connection-kind byte of each authorised connection

  std::mutex permissions_mutex;  // guards permission_words
  std::vector<std::uint32_t> permission_words;  // bits 22-23: remote modification (1 refused, 2 granted)

  std::mutex online_states_mutex;  // guards online_states
  std::map<std::string, std::int64_t> online_states;

  std::mutex switch_sides_mutex;  // guards switch_sides
  std::map<std::string, SwitchSidesEntry> switch_sides;
};

// The process's state, made on first use.
ProcessState& process_state();

std::vector<std::int32_t> alive_conns(ProcessState& state);
// No alive connection and a controlling-session count of 0.
bool has_no_active_conns(ProcessState& state);
// The largest online state, 0 for none.
std::int64_t get_online_state(ProcessState& state);
// Authorised connections of kind 0 (video).
std::uint64_t video_conn_count(ProcessState& state);
// False when a connection refused remote modification, true when one granted it, none when none decided.
std::optional<bool> remote_modify_permission_state(ProcessState& state);

// Records a code for the peer (an earlier one of that peer is replaced).
void insert_switch_sides_uuid(ProcessState& state, std::string_view peer_id, const Uuid& uuid,
                              velmora::async::MonoTime now);
// Drops codes 10 s old or older, then: true when the peer's code equals `uuid` and is unused; `Consume` marks it
// used. A code that did not parse answers false without touching the table.
bool check_switch_sides_uuid(ProcessState& state, const std::optional<Uuid>& uuid, SwitchUuidAction mode,
                             std::string_view peer_id, velmora::async::MonoTime now);

}  // namespace service::ipc
