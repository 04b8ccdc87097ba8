#pragma once
// The appcast feed: an RSS 2.0 document whose items announce releases. Only the parts the updater uses are read:
//
//   <rss version="2.0" xmlns:velmora="urn:velmora:appcast:1"><channel>
//     <item>
//       <velmora:version>8</velmora:version>              the build number, as text
//       <velmora:delta/>                                  present only on a delta update
//       <enclosure url="https://..." length="123" type="application/octet-stream"
//                  sha256="<64 hex digits>" velmora:signature="<Base64 Ed25519 signature>"/>
//     </item>
//   </channel></rss>
//
// The feed itself is signed: its address with ".sig" appended serves the Base64 text of an Ed25519 signature
// over the feed's exact bytes, made with the same key as the images. Reading is of outside input: any XML the
// reader cannot take is an error, never a partial list.

#include <string>
#include <string_view>
#include <vector>

#include "velmora/host/updater/update_release.hpp"
#include "velmora/base/result.hpp"

namespace velmora::host {

inline constexpr std::string_view kAppcastNamespace = "urn:velmora:appcast:1";
// The largest feed and feed signature the reader takes.
inline constexpr std::size_t kMaximumFeedBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaximumFeedSignatureBytes = 1024;

// The items of the feed in document order, each with `feed_signature_status` set. Attributes in the appcast
// namespace are keyed "velmora:<name>" whatever prefix the document gives it; attributes without a namespace by
// their name; others are left out.
Result<std::vector<AppcastItem>, std::string> parse_appcast(std::string_view xml, int feed_signature_status);

// 1 when `signature_text` (Base64, surrounding whitespace allowed) is a valid Ed25519 signature of `feed` under
// the Base64 public key, else 0.
int feed_signature_status(std::string_view feed, std::string_view signature_text, std::string_view public_key);

// Orders version texts: integer texts by value, other texts by their runs of digits (by value) and of other
// characters (by character), a run of digits above any other run. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// The item with the highest version, when it is higher than `current` (the first of equal ones); items without
// a version are passed over.
const AppcastItem* newest_update(const std::vector<AppcastItem>& items, std::string_view current);

}  // namespace velmora::host
