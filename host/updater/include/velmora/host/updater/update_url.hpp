#pragma once
// Absolute URLs as the updater reads them from the feed and from redirects: split into their parts exactly as
// written, with nothing normalised (no case folding, no dot-segment removal, no default port), so that the
// allow-list compares what the text says. A text with a character that a URL may not hold, or a broken
// percent-escape, is no URL: a lenient reader here would let the allow-list and the HTTP client disagree about
// which host a text names.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::host {

struct UpdateUrl {
  std::string text;                     // the whole URL as given
  std::string scheme;                   // as written (case kept)
  std::optional<std::string> user;      // userinfo before ":" (present even when empty: "@host")
  std::optional<std::string> password;  // userinfo after ":"
  std::optional<std::string> host;      // none when there is no authority ("mailto:x")
  std::optional<std::string> port;      // the text after ":" in the authority, possibly empty
  std::string path;                     // still percent-encoded
  std::optional<std::string> query;     // after "?", possibly empty
  std::optional<std::string> fragment;  // after "#", possibly empty

  // The path with percent-escapes decoded (the path as a file-system-like text).
  std::string decoded_path() const;

  // Parses an absolute URL ("scheme:" then the rest of RFC 3986's URI form); none when `text` is not one.
  static std::optional<UpdateUrl> parse(std::string_view text);
};

}  // namespace velmora::host
