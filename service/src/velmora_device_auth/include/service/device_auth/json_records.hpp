#pragma once
// Readers of the small JSON records of device authorisation on the strict IPC reader: objects with an exact member
// set (repeats refused), or the array of their values in declared order.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "service/ipc/json.hpp"
#include "velmora/base/result.hpp"

namespace service::device_auth::detail {

namespace json = service::ipc::json;

// Calls `take(index, value)` for each member of the record `value` named in `fields` (in declared order for the
// array form). Unknown members are refused unless `ignore_unknown`; repeats and missing members always are.
velmora::Result<void, std::string> read_record(
    const json::Value& value, std::string_view record, std::initializer_list<std::string_view> fields,
    bool ignore_unknown, const std::function<velmora::Result<void, std::string>(std::size_t, const json::Value&)>& take);

velmora::Result<void, std::string> take_bool(const json::Value& value, bool& out);
velmora::Result<void, std::string> take_u64(const json::Value& value, std::uint64_t& out);
velmora::Result<void, std::string> take_text(const json::Value& value, std::string& out);

}  // namespace service::device_auth::detail
