#pragma once
// Domain to ASCII: UTS #46 processing on ICU with the URL standard's options (non-transitional, bidi and joiner
// rules, no STD3 rules, no hyphen or DNS length checks).

#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora::net {

struct IdnaError {
  std::string text;
  std::string message() const { return text; }
};

// The ASCII form of a UTF-8 domain; an ASCII domain without "xn--" labels is only lower-cased.
velmora::Result<std::string, IdnaError> domain_to_ascii(std::string_view utf8_domain);

}  // namespace velmora::net
