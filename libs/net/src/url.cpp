// The basic URL parser of the URL Standard, without a base URL and without state override, and the URL
// serialiser. The states and their steps follow the standard's order so that each can be checked against it.
#include "velmora/net/url.hpp"

#include <cstdint>
#include <limits>

#include "url_internal.hpp"

namespace velmora::net {

using url_detail::EncodeSet;
using url_detail::percent_encode;

// The views point at string literals, so they stay valid for the whole run of the program. A value
// that matches no case gets the general text at the end.
std::string_view reason_text(UrlParseError error) {
  switch (error) {
    case UrlParseError::EmptyHost: return "empty host";
    case UrlParseError::IdnaError: return "invalid international domain name";
    case UrlParseError::InvalidPort: return "invalid port number";
    case UrlParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlParseError::InvalidDomainCharacter: return "invalid domain character";
    case UrlParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// The comparison is exact, which works because the scheme states lower-case each letter before it
// is stored.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Works on the raw host text of a file URL, where "C|" is still an accepted spelling of "C:".
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// Works on a stored segment, where the Path state has already turned "|" into ":", so only the
// colon form counts. The cast keeps a byte above 0x7F from turning negative where char is signed.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
// Segments are tested after percent-encoding, which leaves "%" alone, so a dot typed as "%2e"
// still has that spelling here. Without these forms "/a/%2E%2E/b" would keep three segments
// instead of becoming "/b".
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Strips leading and trailing C0 controls and spaces, and removes every tab and newline.
std::u32string preprocess(std::string_view raw) {
  std::u32string input = url_detail::decode_utf8(raw);
  std::size_t start = 0;
  std::size_t end = input.size();
  while (start < end && input[start] <= 0x20) ++start;
  while (end > start && input[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    char32_t c = input[i];
    // Applies inside the text too, so "http" with a line break in the middle still reads as
    // "http". The parser's positions refer to this shortened text, not to the raw input.
    if (c == 0x09 || c == 0x0A || c == 0x0D) continue;
    out += c;
  }
  return out;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for input, and the
// states can test for the end like for any other character.
constexpr char32_t kEof = 0xFFFFFFFF;

}  // namespace

// A state machine for one use: run() feeds code points to step(), and the handlers fill url_ piece
// by piece. To hand the current code point on to another state, a handler changes state_ and
// decrements pointer_, which cancels the increment in run(). buffer_ is shared by several states,
// so each must empty it before leaving; the one exception is the drive letter found in a file
// host.
class UrlParser {
 public:
  explicit UrlParser(std::u32string input) : input_(std::move(input)) {}

  velmora::Result<Url, UrlParseError> run();

 private:
  // One code point (kEof past the end) in the current state: the method of the state's group takes it and may move
  // the pointer or the state; an error ends the parse.
  velmora::Result<void, UrlParseError> step(char32_t c);
  velmora::Result<void, UrlParseError> scheme_states(char32_t c);
  velmora::Result<void, UrlParseError> authority_states(char32_t c);
  velmora::Result<void, UrlParseError> host_states(char32_t c);
  velmora::Result<void, UrlParseError> file_states(char32_t c);
  velmora::Result<void, UrlParseError> path_states(char32_t c);
  velmora::Result<void, UrlParseError> query_states(char32_t c);

  // Reading outside the text gives kEof, so looking one ahead from the last code point needs no
  // bounds test of its own.
  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())) ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // For "http" the path "/a\b" has two segments; for a scheme that is not special the backslash
  // stays as ordinary text.
  bool is_path_separator(char32_t c) const { return c == '/' || (special() && c == '\\'); }

  velmora::Result<void, UrlParseError> set_host(std::u32string_view text, bool is_opaque);
  void shorten_path();

  std::u32string input_;
  // Signed because stepping back from the first code point leaves it at -1 until run() adds one.
  std::ptrdiff_t pointer_ = 0;
  Url url_;
  State state_ = State::SchemeStart;
  std::u32string buffer_;
  // Holds the current path segment already percent-encoded, whereas buffer_ holds raw code points.
  std::string path_buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Stays set across later "@" signs, so what follows them still goes to the password: "u:p@q@h"
  // gives user "u" and password "p%40q".
  bool password_token_seen_ = false;
};

// Kind, text and IP are replaced together, so no IP from an earlier host can remain. If parsing
// fails, the macro returns before any of them is touched.
velmora::Result<void, UrlParseError> UrlParser::set_host(std::u32string_view text, bool is_opaque) {
  VELMORA_TRY(url_detail::ParsedHost host, url_detail::parse_host(text, is_opaque));
  url_.host_kind_ = host.kind;
  url_.host_ = std::move(host.serialized);
  url_.ip_ = host.ip;
  return {};
}

void UrlParser::shorten_path() {
  auto& path = url_.segments_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

velmora::Result<Url, UrlParseError> UrlParser::run() {
  const auto n = static_cast<std::ptrdiff_t>(input_.size());
  while (true) {
    VELMORA_TRY_VOID(step(at(pointer_)));
    if (pointer_ >= n) break;
    ++pointer_;
  }
  // The text is built once the parts are final. The move after it takes url_ out of the parser, so
  // run() is good for one call.
  url_.serialize();
  return std::move(url_);
}

velmora::Result<void, UrlParseError> UrlParser::step(char32_t c) {
  switch (state_) {
    case State::SchemeStart:
    case State::Scheme:
    case State::NoScheme:
      return scheme_states(c);
    case State::SpecialAuthoritySlashes:
    case State::SpecialAuthorityIgnoreSlashes:
    case State::PathOrAuthority:
    case State::Authority:
      return authority_states(c);
    case State::Host:
    case State::Port:
      return host_states(c);
    case State::File:
    case State::FileSlash:
    case State::FileHost:
      return file_states(c);
    case State::PathStart:
    case State::Path:
    case State::OpaquePath:
      return path_states(c);
    case State::Query:
    case State::Fragment:
      return query_states(c);
  }
  return {};
}

// The scheme, lower-cased, up to the ":" that picks the next state; a text without one is relative (refused here).
velmora::Result<void, UrlParseError> UrlParser::scheme_states(char32_t c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_ += ascii_lower(c);
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --pointer_;
      }
      break;

    case State::Scheme:
      if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
        buffer_ += ascii_lower(c);
      } else if (c == ':') {
        url_.scheme_.clear();
        // buffer_ can hold only ASCII letters, digits, "+", "-" and "." here, so narrowing to char
        // loses nothing.
        for (char32_t b : buffer_) url_.scheme_ += static_cast<char>(b);
        buffer_.clear();
        // "file" is special as well, so it has to be tested first; otherwise file URLs would take
        // the authority route and miss the drive-letter handling.
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::PathOrAuthority;
          // Skips the "/" found by looking ahead. Together with the increment in run(), the next
          // state starts after it, at the "b" of "foo:/bar".
          ++pointer_;
        } else {
          // The string must exist before the OpaquePath state dereferences it. Its presence also
          // tells path() and path_segments() that the URL has no segments.
          url_.opaque_path_ = std::string();
          state_ = State::OpaquePath;
        }
      } else {
        buffer_.clear();
        state_ = State::NoScheme;
        // With the increment in run(), -1 restarts the text at its first code point.
        pointer_ = -1;
      }
      break;

    case State::NoScheme:
      // Without a base URL every relative reference fails here.
      return velmora::err(UrlParseError::RelativeUrlWithoutBase);

    default:
      break;  // the states of the other groups
  }
  return {};
}

// The slashes after the scheme and the authority: user name and password up to the last "@", then the host.
velmora::Result<void, UrlParseError> UrlParser::authority_states(char32_t c) {
  switch (state_) {
    case State::SpecialAuthoritySlashes:
      if (c == '/' && remaining_starts_with('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        --pointer_;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      break;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      break;

    case State::Authority:
      if (c == '@') {
        // The previous "@" turned out to belong to the user info, so it is put back in encoded
        // form: "a@b@h" gives the user name "a%40b". The encoder passes "%" through, so the
        // inserted text is not encoded twice.
        if (at_sign_seen_) buffer_.insert(0, U"%40");
        at_sign_seen_ = true;
        for (char32_t code_point : buffer_) {
          // Only the first ":" separates name and password; a later one is encoded, so "u:a:b@h"
          // gives the password "a%3Ab".
          if (code_point == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          percent_encode(password_token_seen_ ? url_.password_ : url_.username_, code_point, EncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return velmora::err(UrlParseError::EmptyHost);
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        buffer_ += c;
      }
      break;

    default:
      break;  // the states of the other groups
  }
  return {};
}

// The host (brackets keep an IPv6 address's colons) and the port, the scheme's default port dropped.
velmora::Result<void, UrlParseError> UrlParser::host_states(char32_t c) {
  switch (state_) {
    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return velmora::err(UrlParseError::EmptyHost);
        VELMORA_TRY_VOID(set_host(buffer_, !special()));
        buffer_.clear();
        state_ = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --pointer_;
        if (special() && buffer_.empty()) return velmora::err(UrlParseError::EmptyHost);
        VELMORA_TRY_VOID(set_host(buffer_, !special()));
        buffer_.clear();
        state_ = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += c;
      }
      break;

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_ += c;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char32_t d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked after each digit, so a long run of digits cannot overflow port. Leading
            // zeros do no harm: "00080" is 80.
            if (port > 65535) return velmora::err(UrlParseError::InvalidPort);
          }
          auto fallback = default_port(url_.scheme_);
          if (fallback && *fallback == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
      } else {
        return velmora::err(UrlParseError::InvalidPort);
      }
      break;

    default:
      break;  // the states of the other groups
  }
  return {};
}

// A file URL's slashes and host: "localhost" is the empty host, and a drive letter starts the path.
velmora::Result<void, UrlParseError> UrlParser::file_states(char32_t c) {
  switch (state_) {
    case State::File:
      url_.scheme_ = "file";
      url_.host_kind_ = HostKind::Empty;
      url_.host_.clear();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      break;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      break;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // The drive-letter quirk: the buffer is kept and becomes the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host_kind_ = HostKind::Empty;
          url_.host_.clear();
          state_ = State::PathStart;
        } else {
          VELMORA_TRY_VOID(set_host(buffer_, false));
          // Compares the parsed host, so a percent-encoded spelling such as "%6Cocalhost" matches
          // too.
          if (url_.host_ == "localhost") {
            url_.host_kind_ = HostKind::Empty;
            url_.host_.clear();
          }
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_ += c;
      }
      break;

    default:
      break;  // the states of the other groups
  }
  return {};
}

// The path: segments with their dot segments resolved, or the opaque path (a non-special scheme without a "/").
velmora::Result<void, UrlParseError> UrlParser::path_states(char32_t c) {
  switch (state_) {
    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --pointer_;
      }
      break;

    case State::Path:
      if (!buffer_.empty()) {
        // Left over from the file-host drive-letter quirk: the drive letter starts the path buffer.
        for (char32_t b : buffer_) percent_encode(path_buffer_, b, EncodeSet::Path);
        buffer_.clear();
      }
      if (c == kEof || is_path_separator(c) || c == '?' || c == '#') {
        if (is_double_dot_segment(path_buffer_)) {
          shorten_path();
          // When ".." ends the path, an empty segment keeps the trailing slash: "/a/b/.." becomes
          // "/a/". When a separator follows, the next segment takes that place, so "/a/../c"
          // becomes "/c".
          if (!is_path_separator(c)) url_.segments_.emplace_back();
        } else if (is_single_dot_segment(path_buffer_) && !is_path_separator(c)) {
          url_.segments_.emplace_back();
        } else if (!is_single_dot_segment(path_buffer_)) {
          // Only the first segment of a file path can be a drive letter. Rewriting "C|" to "C:"
          // gives the form that shorten_path() recognises.
          if (url_.scheme_ == "file" && url_.segments_.empty() && path_buffer_.size() == 2 &&
              is_ascii_alpha(static_cast<unsigned char>(path_buffer_[0])) &&
              (path_buffer_[1] == ':' || path_buffer_[1] == '|')) {
            path_buffer_[1] = ':';
          }
          url_.segments_.push_back(path_buffer_);
        }
        path_buffer_.clear();
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
      } else {
        percent_encode(path_buffer_, c, EncodeSet::Path);
      }
      break;

    case State::OpaquePath:
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        // This set covers only controls and non-ASCII bytes, so "mailto:a b" keeps its space.
        percent_encode(*url_.opaque_path_, c, EncodeSet::C0Control);
      }
      break;

    default:
      break;  // the states of the other groups
  }
  return {};
}

// The query, encoded once it is complete (the special set for special schemes), and the fragment.
velmora::Result<void, UrlParseError> UrlParser::query_states(char32_t c) {
  switch (state_) {
    case State::Query:
      if (c == '#' || c == kEof) {
        EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
        for (char32_t b : buffer_) percent_encode(*url_.query_, b, set);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
      } else {
        buffer_ += c;
      }
      break;

    case State::Fragment:
      // Nothing leaves this state, so a second "#" is ordinary text: "#a#b" stores "a#b".
      if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
      break;

    default:
      break;  // the states of the other groups
  }
  return {};
}

velmora::Result<Url, UrlParseError> Url::parse(std::string_view input) {
  // Measured in raw bytes and before decoding, so an oversized input is refused without being
  // copied.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return velmora::err(UrlParseError::Overflow);
  return UrlParser(preprocess(input)).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string> Url::host_str() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return host_;
}

std::optional<IpAddr> Url::ip_host() const {
  if (ip_) return ip_;
  if (host_kind_ == HostKind::Opaque) {
    if (auto v4 = parse_ipv4_addr(host_)) return IpAddr(*v4);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment brings its own leading slash: a single empty segment gives "/", "a" followed by an
// empty one gives "/a/", and no segments give an empty text.
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::optional<std::vector<std::string>> Url::path_segments() const {
  if (opaque_path_) return std::nullopt;
  return segments_;
}

void Url::serialize() {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      // An empty password loses its colon, so "u:@h" is written "u@h"; a password without a name
      // is written ":p@h".
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps a path that starts with "//" from reading back as an authority.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  serialization_ = std::move(out);
}

std::string to_string(const Url& url) { return url.as_str(); }

}  // namespace velmora::net
