#pragma once
// Code signatures of the stand-in signing tools: Ed25519 signatures of disk images and app bundles, the
// trusted signing keys (the "anchors", each bound to a signing team) and the requirement texts the updater
// passes. Nothing passes that was not checked: with no anchors configured every anchored check fails.
//
// An image carries its signature at its end:
//   content | meta | public key (32) | signature (64) | meta length (u32, big-endian) | "VLMCSIG1"
// where meta is "team <id>\nidentifier <id>\n" and the signature covers
//   "velmora image signature 1\n" <SHA-256 of content, hex> "\n" <meta>.
//
// An app bundle carries Contents/_CodeSignature/CodeDirectory:
//   velmora code directory 1
//   identifier <id>
//   team <id>
//   file <SHA-256 hex> <path>        one line per regular file of the bundle
//   link <SHA-256 hex of the target> <path>   one line per symbolic link
// (paths relative to the bundle, bytes other than [A-Za-z0-9._/+,@-] as %HH) and
// Contents/_CodeSignature/CodeSignature: "key <Base64>\nsignature <Base64>\n", the signature over the exact bytes
// of CodeDirectory. Every file and link of the bundle outside Contents/_CodeSignature must be listed, and every
// listed one must be there with its digest.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::platform::signing {

using PublicKey = std::array<std::uint8_t, 32>;

// A trusted signing key and the team its certificate names.
struct Anchor {
  PublicKey key{};
  std::string team;
};

// The environment variable naming the anchors file: lines "<Base64 public key> <team>", "#" comments.
inline constexpr const char* kAnchorsVariable = "VELMORA_CODESIGN_ANCHORS";

velmora::Result<std::vector<Anchor>, std::string> parse_anchors(std::string_view text);
// The anchors of the file the variable names; none when it is unset. An unreadable or malformed file is an error
// (a check then fails instead of passing with fewer anchors).
velmora::Result<std::vector<Anchor>, std::string> anchors_from_environment();

// What a valid signature says about its signer.
struct Signer {
  PublicKey key{};
  std::string team;
  std::string identifier;
};

// The clauses of a requirement text, joined by " and ": `anchor apple generic`, `identifier "<id>"`,
// `certificate leaf[subject.OU] = "<team>"`.
struct Requirement {
  bool anchored = false;
  std::optional<std::string> identifier;
  std::optional<std::string> team;
};
velmora::Result<Requirement, std::string> parse_requirement(std::string_view text);

// The signer of an image whose signature is valid; the error says why there is none.
velmora::Result<Signer, std::string> verify_image(std::string_view bytes);
// The image's content without its signature block (the whole bytes when there is none).
std::string_view image_content(std::string_view bytes);
velmora::Result<Signer, std::string> verify_bundle(const std::filesystem::path& bundle);

// Whether the signer is trusted (its key an anchor) and meets the requirement.
velmora::Result<void, std::string> check_requirement(const Signer& signer, const Requirement& requirement,
                                                     const std::vector<Anchor>& anchors);
// The anchor of the signer's key, when it has one whose team matches the signed team.
const Anchor* anchor_of(const Signer& signer, const std::vector<Anchor>& anchors);

// Signing, for the tools' tests and for building test images. `secret_key` is a 64-byte Ed25519 secret key.
std::string sign_image(std::string_view content, std::string_view team, std::string_view identifier,
                       std::string_view secret_key);
velmora::Result<void, std::string> sign_bundle(const std::filesystem::path& bundle, std::string_view team,
                                               std::string_view identifier, std::string_view secret_key);

// The message an image signature covers, for outside signers (openssl) to sign.
std::string image_signature_message(std::string_view content, std::string_view team, std::string_view identifier);

}  // namespace velmora::platform::signing
