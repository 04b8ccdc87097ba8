#pragma once
// Helpers shared by the global context's tests.
#include <string_view>

#include "velmora/net/url.hpp"

namespace tarnwick::global_ctx::testing {

// The URL written in `text`, a literal of the test itself (a text that does not parse ends the test).
inline velmora::net::Url url(std::string_view text) { return velmora::net::Url::parse(text).value(); }

}  // namespace tarnwick::global_ctx::testing
