#include "velmora/ui/bridge/parlane_platform.hpp"

#include <cstring>

namespace velmora::ui::bridge {

namespace {

CoreCallError allocation_failed(const char* allocator, std::size_t count) {
  return CoreCallError{kInvalidArgument, std::string(allocator) + " gave no buffer for " + std::to_string(count) + " items",
                       std::string(allocator)};
}

bool fits_int32(std::size_t count) { return count <= static_cast<std::size_t>(INT32_MAX); }

// Asks one of the core's allocators for a buffer of `count` items. Fails when the allocator is missing, when the
// count does not fit its int32 length, or when it gives no buffer (or no storage for a non-empty one).
template <class Buffer>
CoreResult<Buffer*> allocate(CoreResult<Buffer* (*)(int32_t)> allocator, const char* name, std::size_t count) {
  if (!allocator) return velmora::err(std::move(allocator).error());
  if (!fits_int32(count)) return velmora::err(allocation_failed(name, count));
  Buffer* buffer = (*allocator)(static_cast<int32_t>(count));
  if (buffer == nullptr || (buffer->ptr == nullptr && count > 0)) return velmora::err(allocation_failed(name, count));
  return buffer;
}

}  // namespace

ParlanePlatform::ParlanePlatform(std::shared_ptr<SymbolLookup> lookup) : lookup_(std::move(lookup)), wire_(*lookup_) {}

CoreResult<wire_uint_8_list*> ParlanePlatform::api2wire_uint_8_list(std::span<const uint8_t> bytes) {
  auto buffer = allocate(wire_.bind_new_uint_8_list_0(), "new_uint_8_list_0", bytes.size());
  if (!buffer) return buffer;
  if (!bytes.empty()) std::memcpy((*buffer)->ptr, bytes.data(), bytes.size());
  return buffer;
}

CoreResult<wire_uint_8_list*> ParlanePlatform::api2wire_String(const std::string& text) {
  return api2wire_uint_8_list(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

CoreResult<wire_uint_8_list*> ParlanePlatform::api2wire_Uuid(const SessionId& id) {
  auto bytes = id.bytes();
  if (!bytes) return velmora::err(*validate_uuid(id));
  return api2wire_uint_8_list(*bytes);
}

CoreResult<wire_uint_8_list*> ParlanePlatform::api2wire_opt_String(const std::optional<std::string>& text) {
  if (!text) return static_cast<wire_uint_8_list*>(nullptr);
  return api2wire_String(*text);
}

CoreResult<wire_int_32_list*> ParlanePlatform::api2wire_int_32_list(const std::vector<int32_t>& values) {
  auto buffer = allocate(wire_.bind_new_int_32_list_0(), "new_int_32_list_0", values.size());
  if (!buffer) return buffer;
  if (reinterpret_cast<uintptr_t>((*buffer)->ptr) % alignof(int32_t) != 0) {
    return velmora::err(CoreCallError{kInvalidArgument, "the core's int32 buffer is not aligned to 4 bytes",
                                      std::string("new_int_32_list_0")});
  }
  if (!values.empty()) std::memcpy((*buffer)->ptr, values.data(), values.size() * sizeof(int32_t));
  return buffer;
}

CoreResult<wire_StringList*> ParlanePlatform::api2wire_StringList(const std::vector<std::string>& texts) {
  auto table = allocate(wire_.bind_new_StringList_0(), "new_StringList_0", texts.size());
  if (!table) return table;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    VELMORA_TRY(auto* item, api2wire_String(texts[i]));
    (*table)->ptr[i] = item;
  }
  return table;
}

std::optional<CoreCallError> validate_uuid(const SessionId& id) {
  if (id.bytes()) return std::nullopt;
  return CoreCallError{kInvalidArgument, "invalid session id: \"" + id.text() + "\" is not a UUID", id.text()};
}

}  // namespace velmora::ui::bridge
