#include "velmora/platform/signing/code_signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "velmora/base/base64.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/percent_encoding.hpp"
#include "velmora/crypto/ed25519.hpp"

namespace velmora::platform::signing {
namespace {

using velmora::err;

constexpr std::string_view kImageMagic = "VLMCSIG1";
constexpr std::string_view kImageMessageHeader = "velmora image signature 1\n";
constexpr std::string_view kDirectoryHeader = "velmora code directory 1";
constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  DigestContext() { EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return velmora::to_hex(std::span<const std::uint8_t>(digest, length));
  }
};

std::string sha256_hex(std::string_view bytes) {
  DigestContext digest;
  digest.update(bytes);
  return digest.hex();
}

velmora::Result<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err("cannot read " + path.string() + ": " + std::strerror(errno));
  DigestContext digest;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return err("cannot read " + path.string() + ": " + std::strerror(saved));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.hex();
}

std::string sign_ed25519(std::string_view message, std::string_view secret_key) {
  std::string signature(crypto_sign_BYTES, '\0');
  if (sodium_init() < 0 || secret_key.size() != crypto_sign_SECRETKEYBYTES) return {};
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return signature;
}

std::string meta_text(std::string_view team, std::string_view identifier) {
  return "team " + std::string(team) + "\nidentifier " + std::string(identifier) + "\n";
}

// "team <id>" and "identifier <id>" lines, each once.
velmora::Result<Signer, std::string> parse_meta(std::string_view meta) {
  Signer signer;
  bool team = false;
  bool identifier = false;
  while (!meta.empty()) {
    const std::size_t newline = meta.find('\n');
    if (newline == std::string_view::npos) return err(std::string("signature details without a line end"));
    const std::string_view line = meta.substr(0, newline);
    meta.remove_prefix(newline + 1);
    if (line.starts_with("team ") && !team) {
      signer.team = std::string(line.substr(5));
      team = true;
    } else if (line.starts_with("identifier ") && !identifier) {
      signer.identifier = std::string(line.substr(11));
      identifier = true;
    } else {
      return err("unexpected signature detail: " + std::string(line));
    }
  }
  if (!team || !identifier) return err(std::string("signature details incomplete"));
  return signer;
}

// The bytes a code directory writes as they are in a path; every other byte is an escape with upper-case digits.
constexpr velmora::ByteSet kPlainPathBytes = velmora::kAsciiAlphanumeric | velmora::ByteSet("._/+,@-");

struct ListedItem {
  bool link = false;
  std::string digest;
  bool seen = false;
};

// Every file and link of the bundle outside the signature folder, by relative path, with its digest.
velmora::Result<std::map<std::string, ListedItem>, std::string> scan_bundle(const std::filesystem::path& bundle) {
  std::map<std::string, ListedItem> items;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(bundle, std::filesystem::directory_options::none, error);
  if (error) return err("cannot read " + bundle.string() + ": " + error.message());
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) return err("cannot read " + bundle.string() + ": " + error.message());
    const std::filesystem::path& path = it->path();
    const std::string relative = path.lexically_relative(bundle).generic_string();
    if (relative == kSignatureFolder) {
      it.disable_recursion_pending();
      continue;
    }
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error) return err("cannot read " + path.string() + ": " + error.message());
    if (std::filesystem::is_symlink(status)) {
      const std::string target = std::filesystem::read_symlink(path, error).string();
      if (error) return err("cannot read " + path.string() + ": " + error.message());
      items[relative] = ListedItem{true, sha256_hex(target), false};
    } else if (std::filesystem::is_regular_file(status)) {
      auto digest = file_sha256_hex(path);
      if (!digest) return err(digest.error());
      items[relative] = ListedItem{false, *digest, false};
    } else if (!std::filesystem::is_directory(status)) {
      return err("an item that is neither file, folder nor link: " + relative);
    }
  }
  return items;
}

velmora::Result<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return err("no signature file " + path.string());
  if (std::filesystem::file_size(path, error) > 64 * 1024 * 1024 || error) {
    return err("signature file too large: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return err("cannot read " + path.string());
  return out.str();
}

}  // namespace

velmora::Result<std::vector<Anchor>, std::string> parse_anchors(std::string_view text) {
  std::vector<Anchor> anchors;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return err("an anchor without team: " + std::string(line));
    const auto key = velmora::base64_decode(line.substr(0, space));
    const std::string_view team = line.substr(space + 1);
    if (!key || key->size() != 32 || team.empty() || team.find(' ') != std::string_view::npos) {
      return err("a malformed anchor: " + std::string(line));
    }
    Anchor anchor;
    std::copy(key->begin(), key->end(), anchor.key.begin());
    anchor.team = std::string(team);
    anchors.push_back(std::move(anchor));
  }
  return anchors;
}

velmora::Result<std::vector<Anchor>, std::string> anchors_from_environment() {
  const char* path = std::getenv(kAnchorsVariable);
  if (path == nullptr || *path == '\0') return std::vector<Anchor>{};
  auto text = read_small_file(path);
  if (!text) return err(text.error());
  return parse_anchors(*text);
}

velmora::Result<Requirement, std::string> parse_requirement(std::string_view text) {
  Requirement requirement;
  auto quoted = [](std::string_view value) -> std::optional<std::string> {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      const std::string_view inner = value.substr(1, value.size() - 2);
      if (inner.find('"') != std::string_view::npos || inner.empty()) return std::nullopt;
      return std::string(inner);
    }
    return std::nullopt;
  };
  while (!text.empty()) {
    const std::size_t separator = text.find(" and ");
    const std::string_view clause = text.substr(0, separator);
    text = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 5);
    if (clause == "anchor apple generic") {
      requirement.anchored = true;
    } else if (clause.starts_with("identifier ")) {
      requirement.identifier = quoted(clause.substr(11));
      if (!requirement.identifier) return err("bad identifier clause: " + std::string(clause));
    } else if (clause.starts_with("certificate leaf[subject.OU] = ")) {
      requirement.team = quoted(clause.substr(31));
      if (!requirement.team) return err("bad certificate clause: " + std::string(clause));
    } else {
      return err("unsupported requirement clause: " + std::string(clause));
    }
  }
  return requirement;
}

std::string_view image_content(std::string_view bytes) {
  constexpr std::size_t kFixed = 32 + 64 + 4;
  if (bytes.size() < kFixed + kImageMagic.size() || !bytes.ends_with(kImageMagic)) return bytes;
  const std::string_view length_bytes = bytes.substr(bytes.size() - kImageMagic.size() - 4, 4);
  const std::uint32_t meta_length = velmora::load_be32(velmora::bytes_of(length_bytes).data());
  const std::size_t block = kFixed + kImageMagic.size() + meta_length;
  if (meta_length > bytes.size() || block > bytes.size()) return bytes;
  return bytes.substr(0, bytes.size() - block);
}

velmora::Result<Signer, std::string> verify_image(std::string_view bytes) {
  constexpr std::size_t kFixed = 32 + 64 + 4;
  if (bytes.size() < kFixed + kImageMagic.size() || !bytes.ends_with(kImageMagic)) {
    return err(std::string("code object is not signed at all"));
  }
  const std::string_view content = image_content(bytes);
  if (content.size() == bytes.size()) return err(std::string("a damaged signature block"));
  const std::string_view block = bytes.substr(content.size());
  const std::size_t meta_length = block.size() - kFixed - kImageMagic.size();
  const std::string_view meta = block.substr(0, meta_length);
  const std::string_view key_bytes = block.substr(meta_length, 32);
  const std::string_view signature = block.substr(meta_length + 32, 64);
  auto signer = parse_meta(meta);
  if (!signer) return signer;
  std::copy(key_bytes.begin(), key_bytes.end(), signer->key.begin());
  const std::string message = std::string(kImageMessageHeader) + sha256_hex(content) + "\n" + std::string(meta);
  if (!velmora::crypto::ed25519_verify(velmora::bytes_of(signature), velmora::bytes_of(message), signer->key)) {
    return err(std::string("invalid signature"));
  }
  return signer;
}

velmora::Result<Signer, std::string> verify_bundle(const std::filesystem::path& bundle) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(bundle, error))) {
    return err(bundle.string() + " is not a bundle");
  }
  const std::filesystem::path folder = bundle / std::string(kSignatureFolder);
  auto directory = read_small_file(folder / "CodeDirectory");
  if (!directory) return err(std::string("code object is not signed at all"));
  auto signature_file = read_small_file(folder / "CodeSignature");
  if (!signature_file) return err(std::string("code object is not signed at all"));

  // CodeSignature: "key <Base64>\nsignature <Base64>\n".
  std::string_view lines = *signature_file;
  const std::size_t first_end = lines.find('\n');
  const std::size_t second_end = first_end == std::string_view::npos ? first_end : lines.find('\n', first_end + 1);
  if (second_end == std::string_view::npos || second_end + 1 != lines.size() || !lines.starts_with("key ") ||
      lines.substr(first_end + 1).substr(0, 10) != "signature ") {
    return err(std::string("a malformed signature"));
  }
  const auto key = velmora::base64_decode(lines.substr(4, first_end - 4));
  const auto signature = velmora::base64_decode(lines.substr(first_end + 11, second_end - first_end - 11));
  if (!key || key->size() != 32 || !signature) return err(std::string("a malformed signature"));
  Signer signer;
  std::copy(key->begin(), key->end(), signer.key.begin());
  if (!velmora::crypto::ed25519_verify(*signature, velmora::bytes_of(*directory), signer.key)) {
    return err(std::string("invalid signature"));
  }

  // The directory, now known to be the signer's.
  std::map<std::string, ListedItem> listed;
  std::string_view rest = *directory;
  bool header = false, identifier = false, team = false;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return err(std::string("a code directory without a line end"));
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    if (!header) {
      if (line != kDirectoryHeader) return err(std::string("not a code directory"));
      header = true;
    } else if (line.starts_with("identifier ") && !identifier) {
      signer.identifier = std::string(line.substr(11));
      identifier = true;
    } else if (line.starts_with("team ") && !team) {
      signer.team = std::string(line.substr(5));
      team = true;
    } else if (line.starts_with("file ") || line.starts_with("link ")) {
      const bool link = line.starts_with("link ");
      if (line.size() < 5 + 64 + 2 || line[5 + 64] != ' ') return err("a bad code directory line: " + std::string(line));
      const auto path = velmora::percent_decode_exact(line.substr(5 + 64 + 1), kPlainPathBytes);
      if (!path || path->empty() || !listed.emplace(*path, ListedItem{link, std::string(line.substr(5, 64)), false}).second) {
        return err("a bad code directory line: " + std::string(line));
      }
    } else {
      return err("a bad code directory line: " + std::string(line));
    }
  }
  if (!header || !identifier || !team) return err(std::string("an incomplete code directory"));

  auto present = scan_bundle(bundle);
  if (!present) return err(present.error());
  for (const auto& [path, item] : *present) {
    const auto entry = listed.find(path);
    if (entry == listed.end()) return err("file added: " + path);
    if (entry->second.link != item.link || entry->second.digest != item.digest) return err("file modified: " + path);
    entry->second.seen = true;
  }
  for (const auto& [path, item] : listed) {
    if (!item.seen) return err("file missing: " + path);
  }
  return signer;
}

const Anchor* anchor_of(const Signer& signer, const std::vector<Anchor>& anchors) {
  for (const Anchor& anchor : anchors) {
    if (sodium_memcmp(anchor.key.data(), signer.key.data(), signer.key.size()) == 0 && anchor.team == signer.team) {
      return &anchor;
    }
  }
  return nullptr;
}

velmora::Result<void, std::string> check_requirement(const Signer& signer, const Requirement& requirement,
                                                     const std::vector<Anchor>& anchors) {
  if (requirement.anchored && anchor_of(signer, anchors) == nullptr) {
    return err(std::string("the signing key is not trusted"));
  }
  if (requirement.identifier && *requirement.identifier != signer.identifier) {
    return err("identifier " + signer.identifier + " does not satisfy the requirement");
  }
  if (requirement.team && *requirement.team != signer.team) {
    return err("team " + signer.team + " does not satisfy the requirement");
  }
  return {};
}

std::string image_signature_message(std::string_view content, std::string_view team, std::string_view identifier) {
  return std::string(kImageMessageHeader) + sha256_hex(content) + "\n" + meta_text(team, identifier);
}

std::string sign_image(std::string_view content, std::string_view team, std::string_view identifier,
                       std::string_view secret_key) {
  const std::string meta = meta_text(team, identifier);
  std::string out(content);
  out += meta;
  // The public half of an Ed25519 secret key is its second 32 bytes.
  out += secret_key.substr(32, 32);
  out += sign_ed25519(image_signature_message(content, team, identifier), secret_key);
  const auto length = static_cast<std::uint32_t>(meta.size());
  std::uint8_t length_bytes[4];
  velmora::store_be32(length_bytes, length);
  out += velmora::text_of(length_bytes);
  out += kImageMagic;
  return out;
}

velmora::Result<void, std::string> sign_bundle(const std::filesystem::path& bundle, std::string_view team,
                                               std::string_view identifier, std::string_view secret_key) {
  auto present = scan_bundle(bundle);
  if (!present) return err(present.error());
  std::string directory = std::string(kDirectoryHeader) + "\nidentifier " + std::string(identifier) + "\nteam " +
                          std::string(team) + "\n";
  for (const auto& [path, item] : *present) {
    directory +=
        (item.link ? "link " : "file ") + item.digest + " " + velmora::percent_encode(path, kPlainPathBytes) + "\n";
  }
  const std::filesystem::path folder = bundle / std::string(kSignatureFolder);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return err("cannot create " + folder.string() + ": " + error.message());
  std::ofstream(folder / "CodeDirectory", std::ios::binary) << directory;
  std::ofstream(folder / "CodeSignature", std::ios::binary)
      << "key " << velmora::base64_encode(velmora::bytes_of(secret_key.substr(32, 32))) << "\nsignature "
      << velmora::base64_encode(velmora::bytes_of(sign_ed25519(directory, secret_key))) << "\n";
  return {};
}

}  // namespace velmora::platform::signing
