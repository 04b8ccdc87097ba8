// The feed's signature file from the update host: any text, checked against a fixed feed under a fixed key.
// Only the one true signature passes, as its Base64 text with whitespace around it at most; only the one key text
// makes the feed signed (no byte outside the alphabet reads as one of it).
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/base64.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/host/updater/appcast_feed.hpp"

namespace {

constexpr std::string_view kFeed = "<rss version=\"2.0\"><channel/></rss>\n";

struct Signed {
  std::string public_key;  // Base64
  std::string signature;   // Base64
};

const Signed& fixed() {
  static const Signed made = [] {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(kFeed.data()), kFeed.size(), sk);
    return Signed{velmora::base64_encode(pk), velmora::base64_encode(sig)};
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Signed& key = fixed();
  const int status = velmora::host::feed_signature_status(kFeed, text, key.public_key);
  if (status != 0 && status != 1) __builtin_trap();
  if ((status == 1) != (velmora::trim_ascii(text, velmora::kXmlWhitespace) == key.signature)) __builtin_trap();
  // As the key, only the key itself makes the feed signed.
  if ((velmora::host::feed_signature_status(kFeed, key.signature, text) == 1) != (text == key.public_key)) {
    __builtin_trap();
  }
  return 0;
}
