#pragma once
// Reading a descriptor or a file whole with plain system calls. A stream read through an iterator throws or stops
// quietly on a read error (a directory opens but fails its first read); these report the errno instead, so an
// unreadable file never passes for an empty one.

#include <filesystem>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora {

// Everything `fd` holds up to its end (reads interrupted by a signal are repeated); otherwise the errno of the
// read that failed. The descriptor stays open.
Result<std::string, int> read_to_end(int fd);

// The whole file at `path`; otherwise the errno of the open or of the read that failed.
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace velmora
