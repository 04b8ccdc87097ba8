// Argument buffers: the UI asks the core for them, fills them and hands them over with the call.

#include "parlane_core/allocators.hpp"

#include <cstdlib>

#include "parlane_core/counters.hpp"

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace velmora::platform::parlane {

void take_uint_8_list(wire_uint_8_list* buffer) {
  std::free(buffer->ptr);
  std::free(buffer);
  counters().live_arg_buffers.fetch_sub(1);
}

void take_int_32_list(wire_int_32_list* buffer) {
  std::free(buffer->ptr);
  std::free(buffer);
  counters().live_arg_buffers.fetch_sub(1);
}

void take_string_list(wire_StringList* buffer) {
  for (int32_t i = 0; i < buffer->len; ++i) {
    if (buffer->ptr[i] != nullptr) take_uint_8_list(buffer->ptr[i]);
  }
  std::free(buffer->ptr);
  std::free(buffer);
  counters().live_arg_buffers.fetch_sub(1);
}

}  // namespace velmora::platform::parlane

namespace {

std::size_t at_least_one(int32_t len) { return len > 0 ? static_cast<std::size_t>(len) : 1; }

}  // namespace

PARLANE_EXPORT wire_uint_8_list* new_uint_8_list_0(int32_t len) {
  if (len < 0) return nullptr;
  auto* buffer = static_cast<wire_uint_8_list*>(std::malloc(sizeof(wire_uint_8_list)));
  buffer->ptr = static_cast<uint8_t*>(std::malloc(at_least_one(len)));
  buffer->len = len;
  velmora::platform::parlane::counters().live_arg_buffers.fetch_add(1);
  return buffer;
}

PARLANE_EXPORT wire_int_32_list* new_int_32_list_0(int32_t len) {
  if (len < 0) return nullptr;
  auto* buffer = static_cast<wire_int_32_list*>(std::malloc(sizeof(wire_int_32_list)));
  // malloc's alignment is at least that of int32_t.
  buffer->ptr = static_cast<int32_t*>(std::malloc(at_least_one(len) * sizeof(int32_t)));
  buffer->len = len;
  velmora::platform::parlane::counters().live_arg_buffers.fetch_add(1);
  return buffer;
}

PARLANE_EXPORT wire_StringList* new_StringList_0(int32_t len) {
  if (len < 0) return nullptr;
  auto* list = static_cast<wire_StringList*>(std::malloc(sizeof(wire_StringList)));
  list->ptr = static_cast<wire_uint_8_list**>(std::calloc(at_least_one(len), sizeof(wire_uint_8_list*)));
  list->len = len;
  velmora::platform::parlane::counters().live_arg_buffers.fetch_add(1);
  return list;
}
