/*
 * Splits an address into scheme, user info, host, port, path, query and fragment, refusing the
 * whole text at the first character its part may not hold. The parser cuts pieces off a shrinking
 * view: the scheme from the front, fragment and query from the end, then the authority, and what
 * remains is the path. Each piece is checked before it is stored, and stored as written, with its
 * percent-escapes. Decoding happens on request and relies on the escapes having been checked here.
 */
#include "velmora/host/updater/update_url.hpp"

#include "velmora/base/hex.hpp"
#include "velmora/base/percent_encoding.hpp"

namespace velmora::host {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Whether every character of `part` is allowed by `allowed` or starts a complete percent-escape.
template <class Allowed>
bool only(std::string_view part, Allowed allowed) {
  // An escape counts as one unit, so `allowed` never sees a '%' or its two digits. "a%2Fb" passes
  // even where '/' is not allowed, while "a%2" and "%zz" fail. An empty part passes.
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || hex_value(part[i + 1]) < 0 || hex_value(part[i + 2]) < 0) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// Checks a host whose port is already cut off. A bracketed one needs something between the
// brackets, so "[]" fails on its size of 2. The second test refuses escapes inside brackets, which
// only() alone would let through. An empty host passes.
bool valid_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return only(host.substr(1, host.size() - 2),
                [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }) &&
           host.substr(1, host.size() - 2).find('%') == std::string_view::npos;
  }
  return only(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
}

}  // namespace

std::string UpdateUrl::decoded_path() const {
  // parse() admitted only complete escapes.
  return percent_decode(path);
}

std::optional<UpdateUrl> UpdateUrl::parse(std::string_view text) {
  UpdateUrl url;
  url.text = std::string(text);

  // scheme ":"
  const std::size_t colon = text.find(':');
  // Finding a colon past position 0 also proves that text[0] exists.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // "#" fragment and "?" query come off the end first: neither may appear earlier unescaped.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // A second '#' stays in this piece and is refused by the check. A '?' here belongs to the
    // fragment: "a:b#c?d" has the fragment "c?d" and no query.
    const std::string_view fragment = rest.substr(hash + 1);
    if (!only(fragment, [](char c) { return is_pchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!only(query, [](char c) { return is_pchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }

  // "//" authority, ending at the first "/".
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    // With no slash, substr(0, npos) takes all of the text as authority and the path becomes
    // empty. Otherwise the slash stays with the path.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // Splitting at the last '@' leaves any earlier one in the user info, where it is refused:
    // "a@b@host" does not parse.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!only(userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; })) {
        return std::nullopt;
      }
      // Only the first ':' separates, so "u:p:q@h" gives user "u" and password "p:q".
      const std::size_t separator = userinfo.find(':');
      url.user = std::string(userinfo.substr(0, separator));
      if (separator != std::string_view::npos) url.password = std::string(userinfo.substr(separator + 1));
      authority = authority.substr(at + 1);
    }
    // The port separator is the last ":" after any bracketed address.
    const std::size_t bracket_end = authority.empty() || authority.front() != '[' ? 0 : authority.find(']');
    if (bracket_end == std::string_view::npos) return std::nullopt;
    // Searching from the closing bracket skips the colons of the address: in "[::1]:8443" the
    // bracket is at 4 and the colon found at 5. Without brackets the search starts at 0, and
    // "h:1:2" fails because "1:2" is not all digits. An empty port, as in "h:", is accepted.
    if (const std::size_t port_colon = authority.find(':', bracket_end); port_colon != std::string_view::npos) {
      const std::string_view port = authority.substr(port_colon + 1);
      for (const char c : port) {
        if (!is_digit(c)) return std::nullopt;
      }
      url.port = std::string(port);
      authority = authority.substr(0, port_colon);
    }
    if (!valid_host(authority)) return std::nullopt;
    url.host = std::string(authority);
    // path-abempty: empty or starting with "/".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
  }
  if (!only(rest, [](char c) { return is_pchar(c) || c == '/'; })) return std::nullopt;
  // Without an authority a path may not start with "//" (it would read as one).
  if (!url.host && rest.substr(0, 2) == "//") return std::nullopt;
  url.path = std::string(rest);
  return url;
}

}  // namespace velmora::host
