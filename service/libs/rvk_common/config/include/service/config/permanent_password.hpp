#pragma once
// The stored forms of the permanent password, its salt, the preset password and the one-time password.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/config.hpp"
#include "velmora/base/result.hpp"

namespace service::config {

// The alphabet of salts and of non-numeric one-time passwords: 2-9 and a-z without "l" and "o".
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 over the password's bytes followed by the salt's bytes.
Digest salted_password_digest(std::string_view password, std::string_view salt);
// The digest inside hash storage ("01" + sealed "00" + Base64 of 32 bytes); none for every other text.
std::optional<Digest> parse_permanent_password_hash(std::string_view storage);

enum class PasswordStorageError { InvalidEncryptedHashStorage, HashStorageWithoutSalt };
struct PasswordStorageProblem {
  PasswordStorageError kind;
  std::string message;
};
// Checks the record's password storage; an openable protected password is replaced by its plain text.
velmora::Result<void, PasswordStorageProblem> validate_permanent_password_storage(Config& record);

bool permanent_password_storage_usable(std::string_view storage, std::size_t salt_length);
std::pair<std::string, std::string> get_preset_password_and_salt();
bool preset_permanent_password_usable();

// `count` characters of `alphabet`, each chosen by a fresh 64-bit secure random number.
std::string random_text(std::size_t count, const std::vector<char32_t>& alphabet);
std::string random_text(std::size_t count, std::string_view ascii_alphabet);

std::string generate_temporary_password();
std::string get_temporary_password();
void update_temporary_password();
// "approve-mode" is "password", "verification-method" is "use-permanent-password" and "allow-hide-cm" is "Y".
bool is_hide_cm();

}  // namespace service::config
