#pragma once
// The result decoders: each turns a payload the core sent into the value of its result kind, or names why not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/bridge/event_to_ui.hpp"
#include "velmora/ui/bridge/wire_value.hpp"

namespace velmora::ui::bridge {

template <class T>
using DecodeResult = velmora::Result<T, std::string>;
template <class T>
using Decoder = DecodeResult<T> (*)(const WireValue&);

DecodeResult<void> wire2api_unit(const WireValue& payload);
DecodeResult<std::string> wire2api_String(const WireValue& payload);
DecodeResult<bool> wire2api_bool(const WireValue& payload);
DecodeResult<int32_t> wire2api_i32(const WireValue& payload);
DecodeResult<int64_t> wire2api_i64(const WireValue& payload);
DecodeResult<std::size_t> wire2api_usize(const WireValue& payload);
DecodeResult<double> wire2api_f64(const WireValue& payload);
DecodeResult<std::optional<std::string>> wire2api_opt_String(const WireValue& payload);
DecodeResult<std::optional<bool>> wire2api_opt_box_autoadd_bool(const WireValue& payload);
DecodeResult<std::optional<int32_t>> wire2api_opt_box_autoadd_i32(const WireValue& payload);
DecodeResult<std::optional<std::vector<int32_t>>> wire2api_opt_int_32_list(const WireValue& payload);
DecodeResult<std::vector<std::string>> wire2api_StringList(const WireValue& payload);
DecodeResult<CursorShape> wire2api_cursor_shape(const WireValue& payload);
DecodeResult<std::optional<CursorShape>> wire2api_opt_box_autoadd_cursor_shape(const WireValue& payload);
DecodeResult<EventToUI> wire2api_event_to_ui(const WireValue& payload);

}  // namespace velmora::ui::bridge
