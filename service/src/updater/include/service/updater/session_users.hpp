#pragma once
// The users of the graphical login sessions (0 standing for the login window), and the question to every
// session's agent whether it has active connections. Both block the calling thread: they run system tools and,
// for the question, a task scheduler of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::updater {

// Ascending, without duplicates, never empty ([0] when no session is found).
std::vector<std::uint32_t> list_gui_session_users();

// The user names in the output of who: the first word of every line that has one, in order.
std::vector<std::string> who_user_names(std::string_view who_output);
// The user id that "id -u" printed: its output without surrounding white space as a decimal number ("+" allowed).
std::optional<std::uint32_t> id_output_uid(std::string_view id_output);

// True only when the agent of every session user answered that it has no active connection.
bool no_active_sessions();

}  // namespace service::updater
