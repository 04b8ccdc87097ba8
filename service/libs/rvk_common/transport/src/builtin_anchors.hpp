#pragma once
// The trust anchors compiled into the program (generated from Debian's ca-certificates when the build is
// configured) and the bundle's version.

#include <array>
#include <span>
#include <string_view>

namespace service::transport::detail {

extern const std::string_view kBuiltinAnchorVersion;
extern const std::span<const std::string_view> kBuiltinAnchors;

}  // namespace service::transport::detail
