#pragma once
// One entry of a transfer job, copied from below a folder of the source side to the same place below a folder of
// the target side, without following a link anywhere below those folders: a link is copied as a link (its text,
// dangling or leading out), a link in the way of a folder or file fails the entry. The bytes go by
// copy_file_range into a temporary name beside the target, continued from its length when one is already there,
// and renamed over the target once whole, so that a target is never written through a link and never seen half
// done.

#include <cstdint>
#include <filesystem>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

// The temporary name an entry is written under until it is whole.
std::string partial_name(const std::string& name);

// Whether something (a file, a folder or a link) is at `relative` below `base`.
bool exists_below(const std::filesystem::path& base, const std::filesystem::path& relative);

// Whether the regular files at `a_relative` below `a_base` and `b_relative` below `b_base` hold the same bytes.
bool same_contents_below(const std::filesystem::path& a_base, const std::filesystem::path& a_relative,
                         const std::filesystem::path& b_base, const std::filesystem::path& b_relative);

// The failure of a copy that stopped at its bound of bytes: its partial copy stays for the next one.
inline constexpr const char* kCopyCutShort = "the copy was cut short";

// Copies the entry; the answer is the number of bytes written for it (less than its size when a partial copy was
// continued), or why it failed. With `most` at 0 or above, no more than that many bytes are written by this call
// (a dropped connection, as the tests play it).
velmora::Result<int64_t, std::string> copy_below(const std::filesystem::path& source_base,
                                                 const std::filesystem::path& source_relative,
                                                 const std::filesystem::path& target_base,
                                                 const std::filesystem::path& target_relative, int64_t most = -1);

}  // namespace velmora::platform::parlane
