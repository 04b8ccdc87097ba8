#pragma once
// A whole record handed over (configuration synchronisation) as the change it makes, so that the change can also
// be made on another copy of the record: the one in the file, when the file could not be read at the time.

#include "service/config/config.hpp"

namespace service::config::detail {

// Makes on `live` the change from `before` to `after`: every field (every map entry) that differs between the two
// takes its value in `after`; the others keep theirs in `live`. Fields that only make sense together (the id
// with its protected form, the password storage with its salt) count as one. True when `live` changed. With
// `live` equal to `before` the result is `after`.
bool apply_change(const Config& before, const Config& after, Config& live);
bool apply_change(const Config2& before, const Config2& after, Config2& live);

}  // namespace service::config::detail
