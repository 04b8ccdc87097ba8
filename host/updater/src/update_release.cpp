/*
 * Decides whether an announced update may be used and whether a downloaded file is that update.
 * from_item pulls the needed texts out of a feed item and hands them to make, which applies the
 * rules, including the address check in permitted, and fills a release only after all of them
 * hold. verify later compares a file with the length, digest and signature stored in that release.
 * Refusals come back as values, and one failure code covers all broken release rules, so a caller
 * cannot tell which rule failed.
 */
#include "velmora/host/updater/update_release.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "velmora/host/updater/update_url.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/mapped_file.hpp"
#include "velmora/crypto/ed25519.hpp"

namespace velmora::host {
namespace {

// A SHA-256 digest as the feed writes it: 64 lower-case hex digits.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c, HexCase::Lower) >= 0; });
}

// The extension of the last piece of a path: after its last ".", unless that dot begins the piece.
std::string_view path_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // The letter case is kept, so make accepts image.dmg and refuses image.DMG.
  return last.substr(dot + 1);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace

std::string_view update_failure_description(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::kInvalidRelease: return "更新信息未通过验证，请稍后重试。";
    case UpdateFailure::kInvalidDownload: return "安装包下载不完整或校验失败，请重新下载。";
    case UpdateFailure::kInstaller: return "无法打开可信安装器，当前版本与连接已保留。";
  }
  // Reached only by a value outside the enumeration, since the switch handles all three members.
  return {};
}

std::string UpdateError::description() const {
  return failure ? std::string(update_failure_description(*failure)) : system_description;
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also refuses a sign with no digits after it.
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the minimum as well.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests whether the next step would pass the minimum, before it is taken. Division rounds
    // toward zero, which gives the exact bound: from -922337203685477580 a digit 8 still fits and
    // reaches the minimum, while a digit 9 moves the bound to -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The text 9223372036854775808 without a minus sign lands here: its positive value does not
    // exist in 64 bits, and negating the minimum would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

bool VelmoraUpdateRelease::permitted(std::string_view text, std::string_view update_host) {
  const std::optional<UpdateUrl> url = UpdateUrl::parse(text);
  if (!url) return false;
  if (url->scheme != "https") return false;
  if (!url->host || *url->host != update_host) return false;
  if (url->port) return false;
  if (url->user || url->password || url->query || url->fragment) return false;
  // The checks run on the decoded path, so escapes cannot hide a piece:
  // /apps/velmora/macos/%2e%2e/x.dmg has the right prefix but decodes to a path with a ".." piece
  // and is refused below.
  const std::string path = url->decoded_path();
  if (!path.starts_with(kUpdatePathPrefix)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    // Whole pieces are compared, so a file name such as a..b.dmg is still allowed.
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

Result<VelmoraUpdateRelease, UpdateFailure> VelmoraUpdateRelease::make(
    std::string_view build, std::string_view current, std::string_view url, std::int64_t length,
    std::string_view sha256, std::string_view signature, bool signed_feed, std::string_view update_host) {
  const auto refused = err(UpdateFailure::kInvalidRelease);
  if (!signed_feed) return refused;
  const std::optional<std::int64_t> new_build = parse_integer_text(build);
  if (!new_build) return refused;
  const std::optional<std::int64_t> current_build = parse_integer_text(current);
  // Strictly newer: with build 41 running, 42 passes, while 41 and 40 are refused. A running build
  // that is not an integer refuses every update.
  if (!current_build || !(*current_build < *new_build)) return refused;
  if (!permitted(url, update_host)) return refused;
  // permitted() has parsed it already.
  if (path_extension(UpdateUrl::parse(url)->decoded_path()) != "dmg") return refused;
  if (length < 1 || length > kMaximumImageLength) return refused;
  if (!is_lower_hex_digest(sha256)) return refused;
  // Standard Base64 with padding and nothing ignored.
  const auto signature_bytes = base64_decode(signature);
  // The size check also protects the copy below, which writes into a fixed array of 64 bytes.
  if (!signature_bytes || signature_bytes->size() != 64) return refused;

  // Created only after the last check, so no caller can receive a partly validated release.
  VelmoraUpdateRelease release;
  release.build_ = *new_build;
  release.url_ = std::string(url);
  release.length_ = length;
  release.sha256_ = std::string(sha256);
  std::copy(signature_bytes->begin(), signature_bytes->end(), release.signature_.begin());
  return release;
}

Result<VelmoraUpdateRelease, UpdateFailure> VelmoraUpdateRelease::from_item(const AppcastItem& item,
                                                                            std::string_view current,
                                                                            std::string_view update_host) {
  const auto refused = err(UpdateFailure::kInvalidRelease);
  if (!item.enclosure_url || !item.enclosure) return refused;
  const auto sha256 = item.enclosure->find(std::string(kEnclosureSha256Attribute));
  const auto signature = item.enclosure->find(std::string(kEnclosureSignatureAttribute));
  if (sha256 == item.enclosure->end() || signature == item.enclosure->end()) return refused;
  // make has no parameter for the delta mark, so it must be refused here. A length of 0, which
  // stands for a missing or unreadable one, passes this line and is refused in make.
  if (item.content_length < 0 || item.delta) return refused;
  return make(item.version_string, current, *item.enclosure_url, item.content_length, sha256->second,
              signature->second, item.feed_signature_status == 1, update_host);
}

Result<void, UpdateError> VelmoraUpdateRelease::verify(const std::filesystem::path& file,
                                                       std::string_view public_key) const {
  const auto invalid = err(UpdateError::of(UpdateFailure::kInvalidDownload));
  auto mapped = velmora::MappedFile::open(file);
  // A file that cannot be opened is reported as a system error, apart from one whose content is
  // wrong.
  if (!mapped) return err(UpdateError::system(mapped.error()));
  const std::span<const std::uint8_t> bytes = mapped->bytes();
  // The length first: a file of the wrong size is refused before any digest is computed.
  if (static_cast<std::int64_t>(bytes.size()) != length_) return invalid;
  if (sha256_hex(bytes) != sha256_) return invalid;
  const auto key = base64_decode(public_key);
  // The signature is checked over the image bytes themselves, not over the digest, using the same
  // mapping as the checks above. A public key that is not valid Base64 also ends as
  // kInvalidDownload.
  if (!key || !crypto::ed25519_verify(signature_, bytes, *key)) return invalid;
  return {};
}

}  // namespace velmora::host
