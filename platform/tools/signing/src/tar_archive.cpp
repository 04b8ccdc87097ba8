/*
 * Reads a tar archive held in memory into a list of entries, and writes such a list out below a
 * folder. read_tar walks the 512-byte blocks and carries names, link targets and sizes from pax
 * and GNU helper headers over to the entry that follows. Its entries only view the archive's
 * bytes, so those must stay alive until extract_tar has finished. Paths leave read_tar unjudged;
 * relative_pieces and link_stays_inside apply the rules during extraction, which goes down through
 * directory descriptors and follows no link on the way.
 */
#include "velmora/platform/signing/tar_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

namespace velmora::platform::signing {
namespace {

using velmora::err;

// A 512-byte header block (ustar):
//   0 name[100] 100 mode[8] 108 uid[8] 116 gid[8] 124 size[12] 136 mtime[12] 148 chksum[8] 156 typeflag
//   157 linkname[100] 257 magic[6] 263 version[2] 265 uname[32] 297 gname[32] 329 devmajor[8] 337 devminor[8]
//   345 prefix[155]
constexpr std::size_t kBlock = 512;

// A text that fills its field has no closing NUL; find then gives npos and the whole field is
// returned.
std::string field_text(std::string_view header, std::size_t at, std::size_t length) {
  const std::string_view field = header.substr(at, length);
  return std::string(field.substr(0, field.find('\0')));
}

// An octal field (spaces and NULs around it allowed), or GNU's base-256 form (high bit of the first byte).
std::optional<std::uint64_t> numeric_field(std::string_view header, std::size_t at, std::size_t length) {
  const std::string_view field = header.substr(at, length);
  if (!field.empty() && (static_cast<std::uint8_t>(field[0]) & 0x80) != 0) {
    if ((static_cast<std::uint8_t>(field[0]) & 0x40) != 0) return std::nullopt;  // negative
    // The first byte has six value bits left and the rest follow big-endian: 80, zeros, then 02 00
    // gives 2 * 256 + 0 = 512.
    std::uint64_t value = static_cast<std::uint8_t>(field[0]) & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<std::uint8_t>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Octal 17 runs as 0 * 8 + 1 = 1, then 1 * 8 + 7 = 15; the test stops the multiplication
    // before it can wrap.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  // A blank field counts as zero, not as damage. A blank checksum still cannot match, because the
  // sum in checksum_ok is at least 8 * 32 = 256.
  if (!digits) return 0;
  return value;
}

bool checksum_ok(std::string_view header) {
  const auto stored = numeric_field(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum is computed with its own eight bytes taken as spaces; the other bytes are added
    // unsigned, whatever the sign of char.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<std::uint8_t>(header[i]);
  }
  return sum == *stored;
}

bool all_zero(std::string_view block) {
  for (const char c : block) {
    if (c != '\0') return false;
  }
  return true;
}

// pax extended header records: "<length> <key>=<value>\n".
velmora::Result<void, std::string> read_pax(std::string_view records, std::optional<std::string>& path,
                                            std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return err(std::string("bad pax record"));
    std::uint64_t length = 0;
    for (const char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return err(std::string("bad pax record length"));
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length counts the whole record, itself included: "12 path=abc\n" is 2 + 1 + 8 + 1 = 12
    // bytes, and the part cut out below is 12 - 2 - 2 = 8. Requiring more than space + 1 keeps
    // that subtraction from going below zero.
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return err(std::string("bad pax record length"));
    }
    const std::string_view record = records.substr(space + 1, length - space - 2);
    records.remove_prefix(length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return err(std::string("bad pax record"));
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    // Other keys are skipped without an error, and a key that comes twice keeps its last value.
    if (key == "path") {
      path = std::string(value);
    } else if (key == "linkpath") {
      link = std::string(value);
    } else if (key == "size") {
      std::uint64_t parsed = 0;
      // Nineteen digits at most stay below 2^64, so the loop needs no overflow test.
      if (value.empty() || value.size() > 19) return err(std::string("bad pax size"));
      for (const char c : value) {
        if (c < '0' || c > '9') return err(std::string("bad pax size"));
        parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = parsed;
    }
  }
  return {};
}

}  // namespace

// The first bad header fails the whole archive: the caller gets no partial list, and `end` is
// written only on success.
velmora::Result<std::vector<TarEntry>, std::string> read_tar(std::string_view bytes, std::size_t* end) {
  std::vector<TarEntry> entries;
  // These overrides wait through any further helper headers and are used up by the next real
  // entry, which resets them.
  std::optional<std::string> next_path;
  std::optional<std::string> next_link;
  std::optional<std::uint64_t> next_size;
  std::size_t at = 0;
  for (;;) {
    // `at` never passes bytes.size(), so the subtraction cannot wrap; an empty input ends here as
    // well.
    if (bytes.size() - at < kBlock) return err(std::string("the archive ends without its end marker"));
    const std::string_view header = bytes.substr(at, kBlock);
    if (all_zero(header)) {
      at += kBlock;
      // A second zero block normally follows; an archive that ends after one is taken too.
      if (bytes.size() - at >= kBlock && all_zero(bytes.substr(at, kBlock))) at += kBlock;
      if (end != nullptr) *end = at;
      return entries;
    }
    if (!checksum_ok(header)) return err("bad header checksum at offset " + std::to_string(at));
    const auto stored_size = numeric_field(header, 124, 12);
    const auto mode = numeric_field(header, 100, 8);
    if (!stored_size || !mode) return err("bad header at offset " + std::to_string(at));
    const char type = header[156];
    // A pax size describes the coming entry, so an 'x', 'L' or 'K' header met before it is still
    // measured by its own field.
    const std::uint64_t size = (next_size && type != 'x' && type != 'L' && type != 'K') ? *next_size : *stored_size;
    at += kBlock;
    if (size > bytes.size() - at) return err(std::string("an entry runs past the end of the archive"));
    const std::string_view data = bytes.substr(at, size);
    // Data fills whole blocks: 5 bytes take (5 + 511) / 512 = 1 block, 0 bytes take none. The cap
    // below covers a last entry whose padding is cut off; the next round then fails for lack of an
    // end marker.
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    at += std::min<std::uint64_t>(padded, bytes.size() - at);

    if (type == 'x') {
      if (auto pax = read_pax(data, next_path, next_link, next_size); !pax) return err(pax.error());
      continue;
    }
    if (type == 'g') continue;  // global pax records carry nothing used here
    if (type == 'L' || type == 'K') {
      std::string text(data.substr(0, data.find('\0')));
      (type == 'L' ? next_path : next_link) = std::move(text);
      continue;
    }

    TarEntry entry;
    // Five bytes are compared because POSIX and GNU headers differ after them. Without the magic,
    // the bytes at 345 are not read as a prefix.
    const bool ustar = header.substr(257, 5) == "ustar";
    std::string name = field_text(header, 0, 100);
    if (ustar) {
      const std::string prefix = field_text(header, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    entry.path = next_path ? *next_path : name;
    entry.link_target = next_link ? *next_link : field_text(header, 157, 100);
    entry.mode = static_cast<std::uint32_t>(*mode & 07777);
    next_path.reset();
    next_link.reset();
    next_size.reset();
    // '\0' is the old mark of a plain file and '7' a contiguous one, read the same way. Data
    // behind a folder or link is stepped over but not kept.
    switch (type) {
      case '0':
      case '\0':
      case '7':
        entry.type = TarEntry::Type::kFile;
        entry.data = data;
        break;
      case '5':
        entry.type = TarEntry::Type::kDirectory;
        break;
      case '2':
        entry.type = TarEntry::Type::kSymlink;
        break;
      case '1':
        return err("a hard link (" + entry.path + ") is not allowed in an image");
      default:
        return err("an entry of type '" + std::string(1, type) + "' (" + entry.path + ") is not allowed");
    }
    entries.push_back(std::move(entry));
  }
}

// Spellings of one place give the same pieces: "a//./b/" becomes a, b. Nothing is resolved, so a
// ".." is refused even where it would stay inside, as in "a/../b".
velmora::Result<std::vector<std::string>, std::string> relative_pieces(std::string_view path) {
  if (!path.empty() && path.front() == '/') return err("an absolute path: " + std::string(path));
  std::vector<std::string> pieces;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return err(std::string("a \"..\" piece in a path"));
    pieces.emplace_back(piece);
  }
  if (pieces.empty()) return err(std::string("an empty path"));
  return pieces;
}

namespace {

// Owns one descriptor; -1 means none. A move empties the source, so two objects do not close the
// same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Whether a link at `pieces` (its own name last) pointing to `target` stays inside the folder. ".." may only
// lead the target: after a piece that is itself a link, ".." would climb from wherever that link points.
bool link_stays_inside(const std::vector<std::string>& pieces, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // For A.app/up pointing to "../A.app/x" ups ends as 1, and 1 + 1 <= 2 holds; a/l pointing to
  // "../../etc" gives 2 + 1 > 2 and is refused. Whether the target exists is not looked at.
  std::size_t ups = 0;
  bool descended = false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view piece = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (descended) return false;
      ++ups;
    } else {
      descended = true;
    }
  }
  // The link's own folder lies pieces.size() - 1 folders below the root.
  return ups + 1 <= pieces.size();
}

}  // namespace

// `folder` must already exist. The first failure ends the work and leaves what was extracted so
// far in place.
velmora::Result<void, std::string> extract_tar(const std::vector<TarEntry>& entries,
                                               const std::filesystem::path& folder) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return err(system_error("cannot open", folder.string()));
  std::set<std::string> written;
  for (const TarEntry& entry : entries) {
    auto pieces = relative_pieces(entry.path);
    if (!pieces) return err(pieces.error());
    std::string joined;
    for (const std::string& piece : *pieces) joined += (joined.empty() ? "" : "/") + piece;
    // Keyed by the joined pieces, so "a//b" repeats "a/b". Folders may come again; one that
    // repeats a file's path gets past this test but fails at the S_ISDIR check below.
    if (!written.insert(joined).second && entry.type != TarEntry::Type::kDirectory) {
      return err("an entry repeats: " + joined);
    }
    // Walk (and create) the folders on the way, never through a link.
    Fd parent(::dup(root.fd));
    for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
      const std::string& piece = (*pieces)[i];
      if (::mkdirat(parent.fd, piece.c_str(), 0755) != 0 && errno != EEXIST) {
        return err(system_error("cannot create", joined));
      }
      // EEXIST above says only that something has this name; O_NOFOLLOW makes a link fail here
      // even if it points inside the folder. Moving next into parent closes the folder left
      // behind, while root stays open because parent began as a duplicate.
      Fd next(::openat(parent.fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd < 0) return err(system_error("cannot enter", joined));
      parent = std::move(next);
    }
    const std::string& name = pieces->back();
    switch (entry.type) {
      case TarEntry::Type::kDirectory: {
        if (::mkdirat(parent.fd, name.c_str(), 0755) != 0) {
          struct stat info {};
          // An existing folder is fine, but AT_SYMLINK_NOFOLLOW keeps a link to a folder from
          // passing as one.
          if (errno != EEXIST || ::fstatat(parent.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(info.st_mode)) {
            return err(system_error("cannot create", joined));
          }
        }
        break;
      }
      case TarEntry::Type::kSymlink:
        if (!link_stays_inside(*pieces, entry.link_target)) {
          return err("a link points outside the image: " + joined + " -> " + entry.link_target);
        }
        if (::symlinkat(entry.link_target.c_str(), parent.fd, name.c_str()) != 0) {
          return err(system_error("cannot create", joined));
        }
        break;
      case TarEntry::Type::kFile: {
        const mode_t mode = (entry.mode & 0777) | 0600;
        Fd out(::openat(parent.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.fd < 0) return err(system_error("cannot create", joined));
        std::string_view rest = entry.data;
        while (!rest.empty()) {
          // write may take fewer bytes than offered, so the loop goes on with what is left. An
          // empty file skips the loop and exists all the same.
          const ssize_t n = ::write(out.fd, rest.data(), rest.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return err(system_error("cannot write", joined));
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // The umask may have cleared bits when the file was created; fchmod sets the permission
        // bits exactly. The 0777 mask drops set-id and sticky bits.
        if (::fchmod(out.fd, entry.mode & 0777) != 0) return err(system_error("cannot set the mode of", joined));
        break;
      }
    }
  }
  return {};
}

}  // namespace velmora::platform::signing
