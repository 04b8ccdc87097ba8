#pragma once
// The port whitelists of an instance ("80", "1000-2000") checked and put into the form the ACL rules take.

#include <string>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::instance {

// One output entry per input entry, in order: a single port written back in plain decimal ("+080" gives "80"), a
// range "a-b" (a <= b) unchanged. The first invalid entry fails the whole list; its error names the entry and,
// for a number that does not parse, carries the number's own reason as its cause.
velmora::Result<std::vector<std::string>, common::Error> parse_port_list(const std::vector<std::string>& ports);

}  // namespace tarnwick::instance
