#pragma once
// The machine key and the protected text form of single secret fields ("00" + Base64 of sealed bytes).
//
// Sealed bytes: 0x01 | 24-byte nonce | crypto_secretbox_easy output (16-byte authenticator, then ciphertext),
// under a 32-byte key derived from the machine UUID text (its first 32 bytes, zero-padded), or from the device's
// public key when the UUID cannot be read. The legacy form, still opened, is a secret box over the whole input
// with a nonce of 24 zero bytes.

#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/bytes.hpp"

namespace service::config {

enum class CryptDirection { Seal, Open };

// The key source: the machine UUID's UTF-8 bytes, or the device's public key when the UUID cannot be read.
velmora::Bytes machine_key_source();
// Seals or opens bytes under the machine key; none when opening fails.
std::optional<velmora::Bytes> machine_crypt(const velmora::Bytes& data, CryptDirection direction);

struct UnprotectResult {
  std::string text;
  bool opened = false;
  bool should_rewrite = false;  // the stored text is plain and is to be stored again, protected
};

// Whether a text has the shape of a protected text: "00" + Base64 of at least 16 bytes.
bool looks_protected(std::string_view text);
// The protected text of `text`; the empty text when it has more than `max_chars` characters; the text unchanged
// when it already looks protected (logged as "Duplicate encryption!").
std::string protect_text(std::string_view text, std::size_t max_chars);
UnprotectResult unprotect_text(std::string_view text);
// The stored text when it opens to exactly `new_text`, else `new_text` protected (maximum 128).
std::string keep_or_protect_text(std::string_view new_text, std::string_view stored_text);
// Opens the "01" envelope of hash storage.
UnprotectResult open_hash_storage_text(std::string_view text);

}  // namespace service::config
