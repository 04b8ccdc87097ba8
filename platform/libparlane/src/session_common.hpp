#pragma once
// What the session families of the stand-in share: finding the session a call names, its options (a connection to
// a peer keeps them in the peer's options), the events it posts to the session's stream, and the log of what the
// scripted remote side received.

#include <string>

#include <nlohmann/json.hpp>

#include "parlane_core/core.hpp"
#include "parlane_core/poster.hpp"

namespace velmora::platform::parlane::session_common {

inline CoreState& state() { return Core::instance().state; }
inline OptionsStore& options() { return *state().options; }

inline Session* find(const CallArgs& args) {
  auto found = state().sessions.find(args.get_session("sessionId"));
  return found == state().sessions.end() ? nullptr : &found->second;
}

// A handler that needs the session: answers SESSION_NOT_FOUND for one that was never added.
template <class F>
Handler with_session(F f) {
  return [f](Call& call) -> Reply {
    Session* session = find(call.args);
    if (session == nullptr) {
      return Reply::error("SESSION_NOT_FOUND", "session " + call.args.get_session("sessionId") + " was not added");
    }
    return f(*session, call.args);
  };
}

inline std::string peer_option(const Session& s, const std::string& key) {
  return options().get(OptionFamily::kPeer, s.peer_id, key);
}
inline void set_peer_option(const Session& s, const std::string& key, const std::string& value) {
  (void)options().set(OptionFamily::kPeer, s.peer_id, key, value);  // the core's own files report no failure
}

inline void post_event(const Session& session, const nlohmann::json& event) {
  post_session_message(session, reply_success(list_of(int32_t{0}, event.dump())));
}

template <class T>
void keep_latest(std::deque<T>& log, T entry) {
  log.push_back(std::move(entry));
  while (log.size() > kRemoteLogLimit) log.pop_front();
}

}  // namespace velmora::platform::parlane::session_common
