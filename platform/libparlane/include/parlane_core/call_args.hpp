#pragma once
// The decoded arguments of one core call. Decoding takes the argument buffers over and frees them: from the call on
// they are the core's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "parlane/wire_abi.h"
#include "parlane_core/function_list.hpp"

namespace velmora::platform::parlane {

// A session id as its lower-case UUID text (decoded from the 16 bytes the UI sends).
struct SessionUuid {
  std::string text;
};
// A session-id buffer whose length is not 16: kept as hex so that the call log shows the fault.
struct BadUuid {
  std::string hex;
};
// A null pointer where a buffer was expected (or an absent optional text).
struct NullArg {};

using ArgValue = std::variant<NullArg, std::string, SessionUuid, BadUuid, bool, int64_t, uint64_t, std::vector<int32_t>,
                              std::vector<std::string>>;

class CallArgs {
 public:
  explicit CallArgs(Fn fn) : fn_(fn) {}

  // Decoders used by the generated exports, one per argument kind.
  void text(const char* name, wire_uint_8_list* buffer);
  void opt_text(const char* name, wire_uint_8_list* buffer) { text(name, buffer); }
  void session_id(const char* name, wire_uint_8_list* buffer);
  void boolean(const char* name, bool value) { add(name, value); }
  void i32(const char* name, int32_t value) { add(name, static_cast<int64_t>(value)); }
  void u32(const char* name, uint32_t value) { add(name, static_cast<uint64_t>(value)); }
  void u64(const char* name, uint64_t value) { add(name, value); }
  void usize(const char* name, uintptr_t value) { add(name, static_cast<uint64_t>(value)); }
  void i32_list(const char* name, wire_int_32_list* buffer);
  void text_list(const char* name, wire_StringList* buffer);

  Fn fn() const { return fn_; }
  std::string_view name() const { return info(fn_).name; }

  // Readers for the handlers; a missing or differently typed argument reads as empty, false or 0.
  std::string get_text(std::string_view name) const;
  std::optional<std::string> get_opt_text(std::string_view name) const;
  std::string get_session(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  int64_t get_int(std::string_view name) const;
  std::vector<int32_t> get_i32_list(std::string_view name) const;
  std::vector<std::string> get_text_list(std::string_view name) const;

  // {"name": value, ...} in the core's argument order; null for a null pointer.
  nlohmann::ordered_json to_json() const;

 private:
  void add(const char* name, ArgValue value) { args_.emplace_back(name, std::move(value)); }
  const ArgValue* find(std::string_view name) const;

  Fn fn_;
  std::vector<std::pair<std::string, ArgValue>> args_;
};

}  // namespace velmora::platform::parlane
