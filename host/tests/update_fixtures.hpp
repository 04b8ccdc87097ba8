#pragma once
// Keys, signatures, digests and Base64 for the update tests, made by openssl, sha256sum and base64 (code no one
// here wrote), so that the host's checks are held against outside signers.

#include <filesystem>
#include <string>

#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host::test_fixtures {

// The update server's host name in the tests' feeds and download URLs.
inline constexpr const char* kHost = "updates.velmora.test";

inline std::string run_or_throw(const std::vector<std::string>& argv, const std::string& input = {}) {
  testing::ProcessOptions options;
  options.stdin_text = input;
  const testing::ProcessResult result = testing::run_process(argv, options);
  if (result.exit_code != 0) throw testing::TestSetupError(argv[0] + " failed: " + result.err);
  return result.out;
}

inline std::string base64(const std::string& bytes) { return run_or_throw({"base64", "-w0"}, bytes); }

// Bytes that are not all alike, so that a shifted or cut file differs.
inline std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

inline std::string sha256sum(const std::filesystem::path& file) {
  return run_or_throw({"sha256sum", file.string()}).substr(0, 64);
}

// An Ed25519 key pair made and used by openssl.
class OpensslKey {
 public:
  static OpensslKey generate(const std::filesystem::path& folder, const std::string& name = "update-key") {
    OpensslKey key;
    key.pem_ = folder / (name + ".pem");
    run_or_throw({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.pem_.string()});
    return key;
  }

  const std::filesystem::path& pem() const { return pem_; }

  // The raw 32-byte public key, Base64.
  std::string public_base64() const {
    const std::string der = run_or_throw({"openssl", "pkey", "-in", pem_.string(), "-pubout", "-outform", "DER"});
    return base64(der.substr(der.size() - 32));
  }
  // The 32-byte seed (the end of the private key's DER form).
  std::string seed() const {
    const std::string der = run_or_throw({"openssl", "pkey", "-in", pem_.string(), "-outform", "DER"});
    return der.substr(der.size() - 32);
  }
  // The raw 64-byte signature of the whole file, Base64.
  std::string sign_base64(const std::filesystem::path& file) const { return base64(sign(file)); }
  std::string sign(const std::filesystem::path& file) const {
    const std::filesystem::path out = file.string() + ".openssl-sig";
    run_or_throw({"openssl", "pkeyutl", "-sign", "-inkey", pem_.string(), "-rawin", "-in", file.string(), "-out",
                  out.string()});
    std::string signature = testing::read_file(out);
    std::filesystem::remove(out);
    return signature;
  }

 private:
  std::filesystem::path pem_;
};

}  // namespace velmora::host::test_fixtures
