#pragma once
// Update images as the maker would publish them: an app bundle signed for its team, packed by Python's tarfile,
// the image signed by openssl, and the trusted-key file the stand-in tools read.

#include <sodium.h>

#include <filesystem>
#include <string>

#include "velmora/host/app/property_list.hpp"
#include "velmora/platform/signing/code_signature.hpp"
#include "update_fixtures.hpp"
#include "velmora/testing/oracle.hpp"

namespace velmora::host::test_fixtures {

inline constexpr const char* kTeam = "TEAM000001";

// The 64-byte secret key libsodium makes from an openssl key's seed.
inline std::string sodium_secret_key(const OpensslKey& key) {
  if (sodium_init() < 0) throw testing::TestSetupError("libsodium");
  const std::string seed = key.seed();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  return std::string(reinterpret_cast<char*>(sk), sizeof sk);
}

struct ImageOptions {
  std::string build = "8";                    // CFBundleVersion of the app inside
  std::string identifier = "local.velmora.desktop";
  std::string team = kTeam;
  // The new version's program: a script that records that it started.
  std::string program = "#!/bin/sh\necho started >> \"$VELMORA_TEST_INSTALLER_RECORD\"\n";
  // Changes the bundle after it was signed (for tampered images).
  std::function<void(const std::filesystem::path& app)> after_signing;
  // Extra tar members written by Python (name -> content), e.g. "../escape".
  std::vector<std::pair<std::string, std::string>> extra_members;
};

// Builds the image at `image` from a bundle assembled in `work`, signed with `key`.
inline void build_image(const std::filesystem::path& work, const std::filesystem::path& image, const OpensslKey& key,
                        const ImageOptions& options = {}) {
  const std::filesystem::path app = work / "Velmora.app";
  std::filesystem::remove_all(app);
  std::filesystem::create_directories(app / "Contents" / "MacOS");
  const auto plist = write_xml_property_list(PlistValue(PlistDict{{"CFBundleIdentifier", options.identifier},
                                                                  {"CFBundleVersion", options.build},
                                                                  {"CFBundleExecutable", "Velmora"}}));
  testing::write_file(app / "Contents" / "Info.plist", *plist);
  testing::write_file(app / "Contents" / "MacOS" / "Velmora", options.program);
  std::filesystem::permissions(app / "Contents" / "MacOS" / "Velmora", std::filesystem::perms::owner_all |
                                                                          std::filesystem::perms::group_read |
                                                                          std::filesystem::perms::others_read);
  std::filesystem::create_directory_symlink("MacOS", app / "Contents" / "Programs");
  if (auto signed_bundle =
          velmora::platform::signing::sign_bundle(app, options.team, options.identifier, sodium_secret_key(key));
      !signed_bundle) {
    throw testing::TestSetupError(signed_bundle.error());
  }
  if (options.after_signing) options.after_signing(app);

  // The archive, by Python's tarfile (pax format, as it writes by default).
  const std::filesystem::path tar = work / "image.tar";
  std::vector<std::string> arguments = {app.string(), tar.string()};
  for (const auto& [name, content] : options.extra_members) {
    arguments.push_back(name);
    arguments.push_back(content);
  }
  const testing::OracleResult packed = testing::run_python(R"(
import sys, tarfile, io
with tarfile.open(sys.argv[2], "w") as archive:
    archive.add(sys.argv[1], arcname="Velmora.app")
    extra = sys.argv[3:]
    for name, content in zip(extra[::2], extra[1::2]):
        info = tarfile.TarInfo(name)
        info.size = len(content.encode())
        archive.addfile(info, io.BytesIO(content.encode()))
)",
                                                           arguments);
  if (packed.exit_code != 0) throw testing::TestSetupError("tarfile: " + packed.err);
  const std::string content = testing::read_file(tar);

  // The image's signature over its message, by openssl.
  const std::filesystem::path message = work / "image-message";
  testing::write_file(message,
                      velmora::platform::signing::image_signature_message(content, options.team, options.identifier));
  const std::string signature = key.sign(message);
  const std::string meta = "team " + options.team + "\nidentifier " + options.identifier + "\n";
  const std::string secret = sodium_secret_key(key);
  std::string bytes = content + meta + secret.substr(32) + signature;
  const auto length = static_cast<std::uint32_t>(meta.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  bytes += "VLMCSIG1";
  testing::write_file(image, bytes);
}

// The trusted-key file naming `key` for `team`.
inline void write_anchors(const std::filesystem::path& path, const OpensslKey& key, const std::string& team = kTeam) {
  testing::write_file(path, "# trusted signing keys\n" + key.public_base64() + " " + team + "\n");
}

}  // namespace velmora::host::test_fixtures
