// Protected fields and password storage, made and opened by PyNaCl as well as by us.
#include "service/config/protection.hpp"

#include <sstream>
#include <string>
#include <vector>

#include "oracle_util.hpp"
#include "service/config/permanent_password.hpp"
#include "service/config/settings.hpp"
#include "store_fixture.hpp"
#include "velmora/base/base64.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;

class ProtectionTest : public StoreTest {
 protected:
  std::string machine_key_hex() const { return to_hex(facts_->uuid.value()); }
};

TEST_F(ProtectionTest, ProtectedTextsOpenInPyNaClAndBack) {
  for (std::string plain : {std::string("1"), std::string("123456789"), std::string(128, 'x'),
                            std::string("\xE4\xB8\xAD\xE6\x96\x87 pin")}) {
    const std::string ours = protect_text(plain, 128);
    ASSERT_TRUE(ours.starts_with("00"));
    EXPECT_EQ(ours.size(), 2 + 4 * ((plain.size() + 41 + 2) / 3));
    EXPECT_EQ(bytes_of_oracle_hex(oracle_line("nacl_fields.py", {"open", machine_key_hex(), ours})), plain);
    const std::string theirs = oracle_line("nacl_fields.py", {"seal", machine_key_hex(), to_hex(plain)});
    auto opened = unprotect_text(theirs);
    EXPECT_TRUE(opened.opened);
    EXPECT_FALSE(opened.should_rewrite);
    EXPECT_EQ(opened.text, plain);
  }
}

// Opened bytes that are no UTF-8 become text as Python's decode('utf-8', 'replace') makes it: one U+FFFD for each
// maximal part of a sequence that could have been valid, and one for every other bad byte.
TEST_F(ProtectionTest, OpenedBytesThatAreNoUtf8ReadAsPythonReplacesThem) {
  const std::vector<std::string> cases = {
      "\xC0\x80",          // an overlong NUL: two
      "\xED\xA0\x80",      // a surrogate: three
      "\xE2\x82\x41",      // a truncated sequence before "A": one, then "A"
      "\x80\x80",          // two lone continuation bytes: two
      "pin\xFF",           // a byte that never occurs in UTF-8: one
      "\xF0\x9F\x98",      // a four-byte sequence cut short: one
      "\xF4\x90\x80\x80",  // beyond U+10FFFF: four
      "\xE4\xB8\xAD\xE6\x96\x87 pin \xC3",
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(to_hex(c));
  const auto python = velmora::testing::run_python(
      "import sys\n"
      "for a in sys.argv[1:]: print(bytes.fromhex(a).decode('utf-8', 'replace').encode('utf-8').hex())\n",
      args);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream lines(python.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << args[i];
    const std::string sealed = oracle_line("nacl_fields.py", {"seal", machine_key_hex(), args[i]});
    auto opened = unprotect_text(sealed);
    EXPECT_TRUE(opened.opened) << args[i];
    EXPECT_EQ(to_hex(opened.text), expected) << args[i];
  }
}

TEST_F(ProtectionTest, LegacyZeroNonceFormStillOpens) {
  const std::string legacy = oracle_line("nacl_fields.py", {"legacy", machine_key_hex(), to_hex("old secret")});
  auto opened = unprotect_text(legacy);
  EXPECT_TRUE(opened.opened);
  EXPECT_EQ(opened.text, "old secret");
}

TEST_F(ProtectionTest, KeySourceIsCutOrPaddedTo32Bytes) {
  facts_->uuid = std::string("short");
  restart_process();
  const std::string ours = protect_text("v", 128);
  EXPECT_EQ(bytes_of_oracle_hex(oracle_line("nacl_fields.py", {"open", to_hex("short"), ours})), "v");
}

TEST_F(ProtectionTest, UnprotectCases) {
  struct Case {
    std::string text;
    bool opened, should_rewrite;
  } cases[] = {
      {"", false, false},
      {"0", false, true},
      {"00", false, true},
      {"plain password", false, true},
      {"00" + velmora::base64_encode(velmora::Bytes(16, 7)), false, false},  // looks protected, does not open
      {"00" + velmora::base64_encode(velmora::Bytes(15, 7)), false, true},   // too short to look protected
      {"00not base64!", false, true},
  };
  for (const auto& c : cases) {
    auto r = unprotect_text(c.text);
    EXPECT_EQ(r.opened, c.opened) << c.text;
    EXPECT_EQ(r.should_rewrite, c.should_rewrite) << c.text;
    EXPECT_EQ(r.text, c.text);
  }
}

// The stored texts' Base64 reader takes exactly the texts that Python's strict reader takes and writes back the same
// way: bytes outside the alphabet (0xFF, which libsodium reads as '/'), stray padding and spare bits are refused.
TEST_F(ProtectionTest, Base64ReaderTakesOnlyCanonicalText) {
  const std::vector<std::string> texts = {
      "AAAA", "AQ==", "AQI=", "////", "+/+/", "AB==", "AQJ=", "AQ=", "AQ", "A", "AQ==AQ==", "A Q==", "AQ==\n",
      "-_-_", "\xFF\xFF\xFF\xFF", "AQcH\xFFPC8=", "00AQcHBw\xFF\xFF\xFF\xFFPC/QW96afY=", "PC/Q\xC3\xBF", "AQ\x00=",
  };
  std::string input;
  for (const std::string& text : texts) input += to_hex(text) + "\n";
  const auto python = velmora::testing::run_python(R"(
import base64, binascii, sys
for line in sys.stdin.read().split():
    text = bytes.fromhex(line)
    try:
        data = base64.b64decode(text, validate=True)
        print(data.hex() if base64.b64encode(data) == text else "refused")
    except (binascii.Error, ValueError):
        print("refused")
)",
                                                   {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream answers(python.out);
  for (const std::string& text : texts) {
    std::string expected;
    ASSERT_TRUE(std::getline(answers, expected)) << "no answer for " << to_hex(text);
    const auto ours = velmora::base64_decode(text);
    EXPECT_EQ(ours ? to_hex(*ours) : std::string("refused"), expected) << to_hex(text);
  }
}

TEST_F(ProtectionTest, ProtectLimitsAndDuplicates) {
  EXPECT_EQ(protect_text(std::string(129, 'a'), 128), "");
  EXPECT_EQ(protect_text("\xE4\xB8\xAD", 1).empty(), false);  // one character, three bytes
  EXPECT_EQ(protect_text("", 128), "");
  const std::string once = protect_text("x", 128);
  EXPECT_EQ(protect_text(once, 128), once);
  EXPECT_EQ(logs_.count(Level::Error, "Duplicate encryption!"), 1u);
  EXPECT_NE(protect_text("x", 128), once);  // a fresh nonce every time
  EXPECT_EQ(keep_or_protect_text("x", once), once);
  EXPECT_NE(keep_or_protect_text("y", once), once);
}

TEST_F(ProtectionTest, ATextSealedUnderThePublicKeyOpensOnceTheUuidIsBack) {
  facts_->uuid = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::Unreadable, "no uuid"});
  restart_process();
  const std::string sealed = protect_text("made without uuid", 128);
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to get machine uid: no uuid"));
  service::config::testing::wait_for_background_stores();  // the new key pair reaches the file
  // A new process on the same machine, the UUID readable now: the fallback key opens it.
  facts_->uuid = std::string("00000000-0000-4000-8000-000000000001");
  restart_process();
  auto opened = unprotect_text(sealed);
  EXPECT_TRUE(opened.opened);
  EXPECT_EQ(opened.text, "made without uuid");
}

// The one-time preload tries 16 times for root (its name read without trailing NULs) and 8 times for anyone else,
// each failure numbered from 0; afterwards every seal or open that finds the UUID unreadable says so, but only for
// the first 30 failures of the process.
TEST_F(ProtectionTest, PreloadRetriesSixteenTimesAsRootAndLaterFailuresAreLoggedThirtyTimes) {
  const struct {
    std::string user;
    int tries;
  } cases[] = {{"root", 16}, {std::string("root\0\0", 6), 16}, {"Root", 8}, {"alice", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // The pair the previous case made is still being stored on a thread of its own, which asks the facts for the
    // UUID and may log its failure: let it finish before the facts and the captured log change under it.
    service::config::testing::wait_for_background_stores();
    logs_.clear();
    facts_->uuid = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::Unreadable, "busy"});
    facts_->user_name = c.user;
    restart_process();
    machine_key_source();
    for (int i = 0; i < c.tries; ++i) {
      EXPECT_EQ(logs_.count(Level::Error, "Failed to get machine uid in macOS retry #" + std::to_string(i) + ": busy"),
                1u);
    }
    EXPECT_EQ(logs_.count(Level::Error,
                          "Failed to get machine uid in macOS retry #" + std::to_string(c.tries) + ": busy"),
              0u);
    for (int i = 0; i < 40; ++i) machine_key_source();
    EXPECT_EQ(logs_.count(Level::Error, "Failed to get machine uid: busy"), 30u);
  }
}

TEST_F(ProtectionTest, MachineUidIsReadOnce) {
  machine_key_source();
  const int reads = facts_->uuid_reads;
  protect_text("a", 128);
  unprotect_text(protect_text("b", 128));
  EXPECT_EQ(facts_->uuid_reads, reads);
}

TEST_F(ProtectionTest, SetPermanentPasswordWritesHashStorage) {
  Config::set_trusted_devices({TrustedDevice{{1}, 9'000'000'000'000, "peer", "n", "p"}});
  ASSERT_TRUE(Config::set_permanent_password("secret"));
  const auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_TRUE(storage.starts_with("01"));
  EXPECT_EQ(storage.size(), 118u);
  ASSERT_EQ(salt.size(), 32u);
  for (char c : salt) EXPECT_NE(kSaltAlphabet.find(c), std::string::npos);
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  // PyNaCl opens the envelope and finds the salted SHA-256 digest inside.
  const std::string inner =
      bytes_of_oracle_hex(oracle_line("nacl_fields.py", {"open", machine_key_hex(), "00" + storage.substr(2)}));
  EXPECT_EQ(inner, oracle_line("nacl_fields.py", {"digest", "secret", salt}));
  EXPECT_TRUE(Config::has_permanent_password());
  // Storage made by PyNaCl is taken as hash storage too.
  const std::string theirs = oracle_line("nacl_fields.py", {"hash", machine_key_hex(), "other", salt});
  auto digest = parse_permanent_password_hash(theirs);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, salted_password_digest("other", salt));
  // The same password again: new nonce, new storage, trusted devices cleared again.
  Config::set_trusted_devices({TrustedDevice{{2}, 9'000'000'000'000, "peer", "n", "p"}});
  ASSERT_TRUE(Config::set_permanent_password("secret"));
  EXPECT_NE(Config::get_permanent_password_storage_and_salt().first, storage);
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  // The file holds the storage unchanged.
  EXPECT_EQ(Config::load().password, Config::get_permanent_password_storage_and_salt().first);
}

TEST_F(ProtectionTest, ClearingThePassword) {
  ASSERT_TRUE(Config::set_permanent_password(""));
  EXPECT_FALSE(exists(config_file()) && Config::load().password != "");
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const std::string salt = Config::get_salt();
  Config::set_trusted_devices({TrustedDevice{{1}, 9'000'000'000'000, "peer", "n", "p"}});
  ASSERT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::load().password, "");
  EXPECT_EQ(Config::load().salt, salt);
  EXPECT_TRUE(Config::get_trusted_devices().empty());
}

TEST_F(ProtectionTest, ChangeCanBeDisabled) {
  builtin_settings().set("disable-change-permanent-password", "Y");
  EXPECT_FALSE(Config::set_permanent_password("x"));
  EXPECT_FALSE(Config::set_permanent_password(""));
  EXPECT_TRUE(Config::is_disable_change_permanent_password());
}

TEST_F(ProtectionTest, PresetPasswords) {
  preset_settings().set("password", "preset");
  EXPECT_TRUE(Config::is_permanent_password_preset());
  EXPECT_TRUE(Config::has_permanent_password());
  ASSERT_TRUE(Config::set_permanent_password("preset"));
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, "");
  EXPECT_TRUE(Config::is_permanent_password_preset());
  ASSERT_TRUE(Config::set_permanent_password("mine"));
  EXPECT_FALSE(Config::is_permanent_password_preset());
  ASSERT_TRUE(Config::set_permanent_password("preset"));  // stored now, so the preset text is hashed in
  EXPECT_TRUE(Config::get_permanent_password_storage_and_salt().first.starts_with("01"));

  restart_process();
  std::filesystem::remove(config_file());
  preset_settings().set("salt", "pepper");
  preset_settings().set("password", oracle_line("nacl_fields.py", {"digest", "salted preset", "pepper"}));
  EXPECT_TRUE(preset_permanent_password_usable());
  ASSERT_TRUE(Config::set_permanent_password("salted preset"));
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, "");
  preset_settings().set("password", "not a digest");
  EXPECT_FALSE(preset_permanent_password_usable());
}

TEST_F(ProtectionTest, StorageShapesAndTheirUsability) {
  EXPECT_TRUE(permanent_password_storage_usable("0", 0));
  EXPECT_TRUE(permanent_password_storage_usable("00", 0));
  EXPECT_TRUE(permanent_password_storage_usable("plain", 0));
  const std::string hashed = oracle_line("nacl_fields.py", {"hash", machine_key_hex(), "pw", "s"});
  EXPECT_TRUE(permanent_password_storage_usable(hashed, 1));
  EXPECT_FALSE(permanent_password_storage_usable(hashed, 0));
  // An envelope that opens to something else than a digest.
  auto sealed_other = machine_crypt(velmora::Bytes{'x', 'y'}, CryptDirection::Seal);
  const std::string odd = "01" + velmora::base64_encode(*sealed_other);
  EXPECT_FALSE(permanent_password_storage_usable(odd, 1));
  EXPECT_TRUE(logs_.contains(Level::Error, "Permanent password storage looks current but cannot be decoded as a hash"));
  const std::string foreign = oracle_line("nacl_fields.py", {"seal", to_hex("another machine"), to_hex("pw")});
  EXPECT_FALSE(permanent_password_storage_usable(foreign, 0));
  EXPECT_TRUE(logs_.contains(Level::Error, "Permanent password storage looks encrypted but cannot be decrypted"));
}

TEST_F(ProtectionTest, FilesFromAnotherMachine) {
  // Hash storage that does not open here reads as a plain password of its own 118 characters.
  const std::string foreign_hash = oracle_line("nacl_fields.py", {"hash", to_hex("another machine"), "pw", "s"});
  Config record;
  record.enc_id = protect_text("7", 128);
  record.password = foreign_hash;
  record.salt = "s";
  velmora::testing::write_file(config_file(), record.to_toml());
  EXPECT_EQ(Config::get().password, foreign_hash);
  Config::set_key_confirmed(true);  // any change stores the record
  auto stored = Config::load();
  EXPECT_TRUE(stored.password.starts_with("00"));
  EXPECT_EQ(unprotect_text(stored.password).text, foreign_hash);

  // A protected password that does not open: an error at load, not usable, cleared by the next store.
  restart_process();
  logs_.sink().clear();
  record.password = oracle_line("nacl_fields.py", {"seal", to_hex("another machine"), to_hex("pw")});
  velmora::testing::write_file(config_file(), record.to_toml());
  Config::get();
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to validate or decrypt permanent password storage: "
                                           "Invalid permanent password encrypted hash storage"));
  EXPECT_FALSE(Config::has_permanent_password());
  Config::set_key_confirmed(false);
  Config::set_key_confirmed(true);
  EXPECT_EQ(Config::load().password, "");
  EXPECT_EQ(Config::load().salt, "");
}

TEST_F(ProtectionTest, ProtectedPasswordOpensIntoMemoryAndIsWrittenBackTheSame) {
  Config record;
  record.enc_id = protect_text("7", 128);
  record.password = protect_text("from file", 128);
  velmora::testing::write_file(config_file(), record.to_toml());
  EXPECT_EQ(Config::get().password, "from file");
  Config::set_key_confirmed(true);
  EXPECT_EQ(Config::load().password, record.password);
}

TEST_F(ProtectionTest, Salt) {
  const std::string salt = Config::get_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_EQ(Config::load().salt, salt);
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  Config::set_salt("other");
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_TRUE(logs_.contains(Level::Error, "Refusing to set salt because permanent password is hashed"));
  // Hashed storage without a salt: the salt may be set, with a warning.
  Config record = Config::get();
  record.salt = "";
  Config::set(record);
  Config::set_salt("new");
  EXPECT_TRUE(logs_.contains(Level::Warn, "Salt is empty but permanent password is hashed and salt is empty"));
  EXPECT_EQ(Config::get().salt, "new");
}

TEST_F(ProtectionTest, OneTimePassword) {
  struct Case {
    const char* length;
    std::size_t expected;
  } cases[] = {{"8", 8}, {"10", 10}, {"08", 6}, {"12", 6}, {"", 6}, {"6", 6}};
  for (const auto& c : cases) {
    Config::set_option("temporary-password-length", c.length);
    EXPECT_EQ(generate_temporary_password().size(), c.expected) << c.length;
  }
  for (char ch : generate_temporary_password()) EXPECT_NE(kSaltAlphabet.find(ch), std::string::npos);
  Config::set_option("allow-numeric-one-time-password", "Y");
  update_temporary_password();
  const std::string current = get_temporary_password();
  for (char ch : current) EXPECT_TRUE(ch >= '0' && ch <= '9');
  EXPECT_EQ(get_temporary_password(), current);
}

TEST_F(ProtectionTest, HideConnectionManager) {
  EXPECT_FALSE(is_hide_cm());
  Config::set_option("approve-mode", "password");
  Config::set_option("verification-method", "use-permanent-password");
  Config::set_option("allow-hide-cm", "Y");
  EXPECT_TRUE(is_hide_cm());
  Config::set_option("verification-method", "use-temporary-password");
  EXPECT_FALSE(is_hide_cm());
}

}  // namespace
}  // namespace service::config::testing
