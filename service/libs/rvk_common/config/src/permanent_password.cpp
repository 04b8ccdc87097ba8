// The permanent password's stored forms, the salt, the preset password and the one-time password.
#include "service/config/permanent_password.hpp"

#include <sodium.h>

#include <memory>
#include <shared_mutex>

#include "service/config/config_file.hpp"
#include "service/config/protection.hpp"
#include "service/config/settings.hpp"
#include "state.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace service::config {

namespace {

constexpr std::string_view kLogModule = "rvk_common::permanent_password";

// "00" followed by the Base64 of exactly 32 bytes.
std::optional<Digest> inner_digest(std::string_view text) {
  if (velmora::utf8_length(text) < 2 || !text.starts_with("00")) return std::nullopt;
  auto bytes = base64_decode(text.substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

std::string new_salt() { return random_text(32, kSaltAlphabet); }

struct TemporaryPassword {
  std::shared_mutex mutex;  // guards password and made
  bool made = false;
  std::string password;
};

TemporaryPassword& temporary_password() {
  static TemporaryPassword instance;
  return instance;
}

}  // namespace

namespace detail {
void reset_temporary_password() {
  auto& holder = temporary_password();
  std::unique_lock lock(holder.mutex);
  holder.made = false;
  holder.password.clear();
}
}  // namespace detail

Digest salted_password_digest(std::string_view password, std::string_view salt) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  Digest digest;
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

std::optional<Digest> parse_permanent_password_hash(std::string_view storage) {
  if (velmora::utf8_length(storage) < 2 || !storage.starts_with("01")) return std::nullopt;
  auto opened = open_hash_storage_text(storage);
  if (!opened.opened) return std::nullopt;
  return inner_digest(opened.text);
}

velmora::Result<void, PasswordStorageProblem> validate_permanent_password_storage(Config& record) {
  const std::string& password = record.password;
  if (velmora::utf8_length(password) <= 1) return {};
  const PasswordStorageProblem invalid{PasswordStorageError::InvalidEncryptedHashStorage,
                                       "Invalid permanent password encrypted hash storage"};
  if (password.starts_with("00")) {
    auto opened = unprotect_text(password);
    if (opened.opened) {
      record.password = opened.text;
      return {};
    }
    if (opened.should_rewrite) return {};
    return velmora::err(invalid);
  }
  auto opened = open_hash_storage_text(password);
  if (!opened.opened) return {};
  if (record.salt.empty()) {
    return velmora::err(PasswordStorageProblem{PasswordStorageError::HashStorageWithoutSalt,
                                               "Permanent password hash storage requires a non-empty salt"});
  }
  if (inner_digest(opened.text)) return {};
  return velmora::err(invalid);
}

bool permanent_password_storage_usable(std::string_view storage, std::size_t salt_length) {
  if (parse_permanent_password_hash(storage)) return salt_length > 0;
  if (velmora::utf8_length(storage) >= 2 && storage.starts_with("01") && open_hash_storage_text(storage).opened) {
    VELMORA_LOG_ERROR(kLogModule, "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  auto opened = unprotect_text(storage);
  if (velmora::utf8_length(storage) >= 2 && storage.starts_with("00") && !opened.opened && !opened.should_rewrite) {
    VELMORA_LOG_ERROR(kLogModule, "Permanent password storage looks encrypted but cannot be decrypted");
    return false;
  }
  return true;
}

std::pair<std::string, std::string> get_preset_password_and_salt() {
  auto& preset = preset_settings();
  std::shared_lock lock(preset.mutex);
  auto value = [&](const char* key) {
    auto it = preset.values.find(key);
    return it == preset.values.end() ? std::string() : it->second;
  };
  return {value("password"), value("salt")};
}

bool preset_permanent_password_usable() {
  const auto [password, salt] = get_preset_password_and_salt();
  if (password.empty()) return false;
  if (salt.empty()) return true;
  if (velmora::utf8_length(password) <= 1) return false;
  return inner_digest(password).has_value();
}

std::pair<std::string, std::string> Config::get_permanent_password_storage_and_salt() {
  auto& cell = detail::live_config();
  std::shared_lock lock(cell.lock);
  return {cell.value.password, cell.value.salt};
}

bool Config::has_permanent_password() {
  const auto [password, salt] = get_permanent_password_storage_and_salt();
  if (!password.empty()) return permanent_password_storage_usable(password, salt.size());
  return preset_permanent_password_usable();
}

bool Config::is_permanent_password_preset() {
  return get_permanent_password_storage_and_salt().first.empty() && preset_permanent_password_usable();
}

bool Config::is_disable_change_permanent_password() {
  return builtin_settings().get("disable-change-permanent-password") == std::optional<std::string>("Y");
}

bool Config::set_permanent_password(std::string_view password) {
  if (!storable_texts("", {password})) return false;
  if (is_disable_change_permanent_password()) return false;
  const auto [preset_password, preset_salt] = get_preset_password_and_salt();
  if (!password.empty() && !preset_password.empty()) {
    bool matches = false;
    if (preset_salt.empty()) {
      matches = password == preset_password;
    } else if (auto expected = inner_digest(preset_password)) {
      const Digest given = salted_password_digest(password, preset_salt);
      matches = sodium_memcmp(given.data(), expected->data(), given.size()) == 0;
    }
    if (matches && get_permanent_password_storage_and_salt().first.empty()) return true;
  }
  auto& cell = detail::live_config();
  std::unique_lock lock(cell.lock);
  // Held apart from the change, which may be made again later on the file's record.
  struct Outcome {
    bool refused = false;
    bool changed = false;
  };
  auto seen = std::make_shared<Outcome>();
  const auto outcome = detail::change_live(
      cell, "",
      [seen, password = std::string(password)](Config& live) {
        std::string storage;
        if (!password.empty()) {
          const std::string chosen_salt = live.salt.empty() ? new_salt() : live.salt;
          const Digest digest = salted_password_digest(password, chosen_salt);
          const std::string inner = "00" + base64_encode(velmora::Bytes(digest.begin(), digest.end()));
          auto sealed = machine_crypt(velmora::Bytes(inner.begin(), inner.end()), CryptDirection::Seal);
          if (!sealed) {
            seen->refused = true;
            return false;
          }
          live.salt = chosen_salt;
          storage = "01" + base64_encode(*sealed);
        }
        seen->changed = storage != live.password;
        live.password = std::move(storage);
        return seen->changed;
      },
      Config::store);
  if (seen->refused) {
    VELMORA_LOG_ERROR(kLogModule, "Failed to compute permanent password storage; refusing update");
    return false;
  }
  // A new password ends the trust given under the old one, whether or not it reached the file.
  if (seen->changed) Config::set_trusted_devices({});
  // The password works until the process ends, but the file does not hold it: the caller is not told it was set.
  return outcome != detail::SaveOutcome::NotSaved;
}

namespace {
void change_salt(std::string_view salt, bool fill_in);
}  // namespace

std::string Config::get_salt() {
  {
    auto& cell = detail::live_config();
    std::shared_lock lock(cell.lock);
    if (!cell.value.salt.empty()) return cell.value.salt;
  }
  std::string salt = new_salt();
  change_salt(salt, true);
  return salt;
}

void Config::set_salt(std::string_view salt) { change_salt(salt, false); }

namespace {

// With `fill_in`, only a record without a salt takes it: made up for a missing salt while the file could not be
// read, it must not replace the file's salt once that reads.
void change_salt(std::string_view salt, bool fill_in) {
  if (!storable_texts("", {salt})) return;
  auto& cell = detail::live_config();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "",
      [salt = std::string(salt), fill_in](Config& live) {
        if (live.salt == salt || (fill_in && !live.salt.empty())) return false;
        const std::string& password = live.password;
        bool hashed = false;
        if (velmora::utf8_length(password) >= 2) {
          const auto opened = unprotect_text(password);
          hashed = parse_permanent_password_hash(password).has_value() || password.starts_with("01") ||
                   (!opened.opened && !opened.should_rewrite);
        }
        if (hashed && !live.salt.empty()) {
          VELMORA_LOG_ERROR(kLogModule, "Refusing to set salt because permanent password is hashed");
          return false;
        }
        if (hashed) VELMORA_LOG_WARN(kLogModule, "Salt is empty but permanent password is hashed and salt is empty");
        live.salt = salt;
        return true;
      },
      Config::store, fill_in ? detail::ChangeKind::FillIn : detail::ChangeKind::Change);
}

}  // namespace

std::string random_text(std::size_t count, const std::vector<char32_t>& alphabet) {
  std::string out;
  if (alphabet.empty() || sodium_init() < 0) return out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t r;
    randombytes_buf(&r, sizeof(r));
    velmora::append_utf8(out, alphabet[r % alphabet.size()]);
  }
  return out;
}

std::string random_text(std::size_t count, std::string_view ascii_alphabet) {
  return random_text(count, std::vector<char32_t>(ascii_alphabet.begin(), ascii_alphabet.end()));
}

std::string generate_temporary_password() {
  const std::string length_option = Config::get_option("temporary-password-length");
  const std::size_t length = length_option == "8" ? 8 : length_option == "10" ? 10 : 6;
  const bool numeric = Config::get_option("allow-numeric-one-time-password") == "Y";
  return random_text(length, numeric ? std::string_view("0123456789") : kSaltAlphabet);
}

std::string get_temporary_password() {
  auto& holder = temporary_password();
  {
    std::shared_lock lock(holder.mutex);
    if (holder.made) return holder.password;
  }
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(holder.mutex);
  if (!holder.made) {
    holder.password = std::move(fresh);
    holder.made = true;
  }
  return holder.password;
}

void update_temporary_password() {
  std::string fresh = generate_temporary_password();
  auto& holder = temporary_password();
  std::unique_lock lock(holder.mutex);
  holder.password = std::move(fresh);
  holder.made = true;
}

bool is_hide_cm() {
  return Config::get_option("approve-mode") == "password" &&
         Config::get_option("verification-method") == "use-permanent-password" &&
         Config::get_option("allow-hide-cm") == "Y";
}

}  // namespace service::config
