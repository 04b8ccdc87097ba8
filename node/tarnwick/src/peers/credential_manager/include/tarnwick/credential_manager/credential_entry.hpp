#pragma once
// One credential of an admin node's store, and the store's file.
//
// The file is one JSON object: member name = credential id, member value = the entry's eight fields under their
// names (or an array of the eight values in this order). It is written in the pretty form with two spaces per
// level, members in store order, no line break after the final brace, and read back under the rules of
// parse_credential_file. It holds private keys: only its owner may read it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora/base/result.hpp"

namespace tarnwick::credential_manager {

struct CredentialEntry {
  std::string pubkey;  // Base64 of the 32-byte X25519 public key
  std::string secret;  // Base64 of the 32 private-key bytes as drawn (unclamped); empty when the entry has none
  std::vector<std::string> groups;
  bool allow_relay = false;
  std::vector<std::string> allowed_proxy_cidrs;
  bool reusable = true;
  std::int64_t expiry_unix = 0;
  std::int64_t created_at_unix = 0;

  CredentialEntry() = default;
  CredentialEntry(const CredentialEntry&) = default;
  CredentialEntry(CredentialEntry&&) noexcept = default;
  CredentialEntry& operator=(const CredentialEntry&) = default;
  CredentialEntry& operator=(CredentialEntry&&) noexcept = default;
  // The secret is wiped with its holder.
  ~CredentialEntry();

  bool operator==(const CredentialEntry&) const = default;
};

// CredentialEntry { pubkey: "...", secret: ***, groups: [...], ... }: the secret never shows, only whether it is set.
std::string debug_string(const CredentialEntry& entry);

using CredentialMap = std::unordered_map<std::string, CredentialEntry>;

// The file text of `entries`, in the map's order.
std::string write_credential_file(const CredentialMap& entries);

// Reads a file text. White space may surround the top-level object; a top level that is not an object, text after
// it, a field given twice, a missing field (but `secret`, read as empty, and `reusable`, read as true), a time
// that is no 64-bit integer and a boolean that is no JSON boolean are errors. Members of other names are ignored;
// of a credential id given twice the later member wins. The error is the parser's text.
velmora::Result<CredentialMap, std::string> parse_credential_file(std::string_view text);

}  // namespace tarnwick::credential_manager
