#pragma once
// Tar archives, the form a disk image takes here: read (ustar, with pax and GNU long-name records) and
// extracted into a folder without ever leaving it. An archive is outside input (a downloaded image), so the
// reader checks every header checksum and size and the extractor refuses what could write elsewhere: absolute
// names, ".." pieces, links that point out of the folder, hard links, devices, and entries that repeat.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::platform::signing {

struct TarEntry {
  enum class Type { kFile, kDirectory, kSymlink };
  Type type = Type::kFile;
  std::string path;         // as stored, after pax or GNU long names
  std::string link_target;  // symbolic links only
  std::uint32_t mode = 0;   // permission bits as stored
  std::string_view data;    // file contents (a view into the archive)
};

// The entries up to the end-of-archive marker; bytes after it are left alone (an image's signature lives there).
// `end` receives the offset just past the marker when it is not null.
velmora::Result<std::vector<TarEntry>, std::string> read_tar(std::string_view bytes, std::size_t* end = nullptr);

// The path of an entry as pieces relative to the extraction folder ("./" and empty pieces dropped); an error for
// an absolute path, a ".." piece, or a path with no piece at all.
velmora::Result<std::vector<std::string>, std::string> relative_pieces(std::string_view path);

// Writes the entries below `folder`, which must exist and be empty. Never follows a link on the way to an entry;
// files get their permission bits without set-id and sticky bits. On failure what was written stays for the
// caller to remove.
velmora::Result<void, std::string> extract_tar(const std::vector<TarEntry>& entries,
                                               const std::filesystem::path& folder);

}  // namespace velmora::platform::signing
