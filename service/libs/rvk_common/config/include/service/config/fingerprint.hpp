#pragma once
// The device fingerprint the root updater sends with its version check.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/bytes.hpp"

namespace service::config {

// The eleven named values, taken once per process at the first request.
struct FingerprintInfo {
  std::map<std::string, std::string, std::less<>> values;
};
const FingerprintInfo& fingerprint_info();

// SHA-512 of all joined values but the last 32 bytes, then the AES-128 encryptions of the two 16-byte blocks of
// that tail: 96 bytes, or 64 when the joined values are empty. Unknown names are skipped.
velmora::Bytes hash_fingerprint_parts(const std::vector<std::string>& names);

// The keyed cache of computed fingerprints; the version check uses it without a lock of its own.
std::map<std::string, velmora::Bytes>& fingerprint_cache();

}  // namespace service::config
