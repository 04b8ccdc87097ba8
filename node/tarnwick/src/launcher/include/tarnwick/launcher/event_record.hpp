#pragma once
// One event the launcher kept of an instance, with the local time at which it was recorded, and the event's JSON
// text as the running information carries it.

#include <chrono>
#include <cstdint>
#include <string>

#include "tarnwick/global_ctx/global_ctx_event.hpp"

namespace tarnwick::launcher {

// A local date and time: the instant and the UTC offset (seconds east of UTC) that was in force for it.
struct LocalTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  std::int32_t utc_offset_seconds = 0;
};

// The current time with the process's local offset (the TZ rules of the C library).
LocalTime local_now();
// `instant` with the local offset in force at that instant.
LocalTime to_local(std::chrono::sys_time<std::chrono::nanoseconds> instant);

struct EventRecord {
  LocalTime time;
  global_ctx::GlobalCtxEvent event;
};

// The mask written in place of every group secret an event carries.
inline constexpr std::string_view kMaskedSecret = "********";

// RFC 3339 text of a local time: fraction of 0, 3, 6 or 9 digits as the nanoseconds need, "Z" for a zero offset,
// else the offset rounded to whole minutes.
std::string time_text(const LocalTime& time);
// The JSON text of one event (no white space between tokens).
std::string event_json(const global_ctx::GlobalCtxEvent& event);
// {"time":"...","event":...}
std::string event_record_json(const EventRecord& record);
// A protocol record as the events show it: every field in declaration order, oneofs last under the oneof's name
// as {"Variant":value}, absent records and optional values as null, enumerations as numbers, byte strings as
// arrays of numbers, 32-bit reals in their shortest form; every group_secret replaced by kMaskedSecret.
std::string message_json(const google::protobuf::Message& message);

}  // namespace tarnwick::launcher
