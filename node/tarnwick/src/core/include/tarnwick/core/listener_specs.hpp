#pragma once

// The listener texts of the command line ("11010", "udp:11011", "[::]", "tcp://1.2.3.4:5") as listener URLs.

#include <string>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::core {

// Each text becomes its tcp and udp listeners (a bare port or address, or a socket address) or one listener
// ("tcp", "udp:P", a tcp:// or udp:// URL, kept as written). Empty with `no_listener`; the first text that
// fails ends the expansion ("invalid listener: <text>", or the URL's own error).
velmora::Result<std::vector<std::string>, common::Error> expand_listener_specs(bool no_listener,
                                                                               std::vector<std::string> specs);

}  // namespace tarnwick::core
