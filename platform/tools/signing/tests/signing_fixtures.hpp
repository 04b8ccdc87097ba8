#pragma once
// Keys for the signing tests: made by openssl, used by openssl for image signatures and (through their seed) by
// the bundle signer.

#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/platform/signing/code_signature.hpp"

#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::platform::signing::test_keys {

namespace testing = velmora::testing;

// The team named in the signatures and anchors of the tests.
inline constexpr const char* kTeam = "TEAM000001";

// What an image signature covers, in the form signed_image() takes.
inline std::string message_of(std::string_view content, std::string_view team, std::string_view identifier) {
  return image_signature_message(content, team, identifier);
}

inline std::string run_or_throw(const std::vector<std::string>& argv, const std::string& input = {}) {
  testing::ProcessOptions options;
  options.stdin_text = input;
  const testing::ProcessResult result = testing::run_process(argv, options);
  if (result.exit_code != 0) throw testing::TestSetupError(argv[0] + " failed: " + result.err);
  return result.out;
}

struct Key {
  std::filesystem::path pem;
  std::string public_base64;
  std::string secret;  // libsodium's 64-byte form

  static Key make(const std::filesystem::path& folder, const std::string& name) {
    Key key;
    key.pem = folder / (name + ".pem");
    run_or_throw({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.pem.string()});
    const std::string pub = run_or_throw({"openssl", "pkey", "-in", key.pem.string(), "-pubout", "-outform", "DER"});
    key.public_base64 = run_or_throw({"base64", "-w0"}, pub.substr(pub.size() - 32));
    const std::string der = run_or_throw({"openssl", "pkey", "-in", key.pem.string(), "-outform", "DER"});
    if (sodium_init() < 0) throw testing::TestSetupError("libsodium");
    unsigned char pk[32];
    unsigned char sk[64];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(der.data() + der.size() - 32));
    key.secret.assign(reinterpret_cast<char*>(sk), 64);
    return key;
  }

  // openssl's signature of `message`.
  std::string sign(const std::filesystem::path& folder, const std::string& message) const {
    testing::write_file(folder / "message", message);
    run_or_throw({"openssl", "pkeyutl", "-sign", "-inkey", pem.string(), "-rawin", "-in", (folder / "message").string(),
                  "-out", (folder / "signature").string()});
    return testing::read_file(folder / "signature");
  }
};

// An image: `content` with a signature block signed by openssl.
inline std::string signed_image(const std::filesystem::path& folder, const Key& key, const std::string& content,
                                const std::string& team, const std::string& identifier,
                                std::string (*message_of)(std::string_view, std::string_view, std::string_view)) {
  const std::string meta = "team " + team + "\nidentifier " + identifier + "\n";
  std::string bytes = content + meta + key.secret.substr(32) + key.sign(folder, message_of(content, team, identifier));
  const auto length = static_cast<std::uint32_t>(meta.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  return bytes + "VLMCSIG1";
}

}  // namespace velmora::platform::signing::test_keys
