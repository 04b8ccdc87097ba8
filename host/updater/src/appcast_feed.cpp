/*
 * Reads an update feed into a list of announced items and picks the newest of them. parse_appcast
 * walks the XML once, from the rss root through the first channel to its items, and a malformed
 * part fails the whole feed, not one item. feed_signature_status checks the raw bytes apart from
 * parsing; the status given to parse_appcast is stamped on the items. newest_update ranks them by
 * version text alone and leaves enclosure, delta mark and signature status to
 * VelmoraUpdateRelease::from_item.
 */
#include "velmora/host/updater/appcast_feed.hpp"

#include <QByteArray>
#include <QXmlStreamReader>

#include <charconv>

#include "velmora/base/base64.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/crypto/ed25519.hpp"

namespace velmora::host {
namespace {

// The root counts as level 1. The limit bounds the recursion in skip_element, so a deeply nested
// feed ends in an error and not in an exhausted stack.
constexpr int kMaximumDepth = 64;

// The enclosure's byte count; a missing or unreadable length counts as 0, which the release refuses.
std::int64_t content_length(std::string_view text) {
  // from_chars skips no white space, so the trim comes first, and the end check refuses leftovers:
  // " 4096 " gives 4096, "4096 bytes" gives 0. A negative number does parse; from_item refuses it.
  text = trim_ascii(text, kXmlWhitespace);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Single-use pull parser. Each element handler starts with the reader on its element's start tag
// and, on success, leaves it on the matching end tag. next_child depends on this, because it takes
// the next end tag it meets for the end of the parent.
class FeedReader {
 public:
  FeedReader(std::string_view xml, int status)
      : reader_(QByteArray(xml.data(), static_cast<qsizetype>(xml.size()))), status_(status) {}

  Result<std::vector<AppcastItem>, std::string> read() {
    if (!next_child()) return failure("no root element");
    if (reader_.name() != u"rss" || !reader_.namespaceUri().isEmpty()) return failure("the root is not <rss>");
    bool channel_seen = false;
    while (next_child()) {
      if (reader_.name() == u"channel" && reader_.namespaceUri().isEmpty() && !channel_seen) {
        channel_seen = true;
        if (auto read_channel = channel(); !read_channel) return err(read_channel.error());
      } else if (!skip_element(2)) {
        return failure("malformed feed");
      }
    }
    // next_child returns false on an error as well as at the end tag, so the end of a loop means
    // success only after this check.
    if (reader_.hasError()) return failure("malformed feed");
    // Nothing may follow the root element.
    while (!reader_.atEnd()) {
      if (reader_.readNext() == QXmlStreamReader::StartElement) return failure("a second root element");
    }
    if (reader_.hasError()) return failure("malformed feed");
    if (!channel_seen) return failure("no <channel>");
    return std::move(items_);
  }

 private:
  Unexpected<std::string> failure(std::string_view what) const {
    std::string message(what);
    if (reader_.hasError()) message += ": " + reader_.errorString().toStdString();
    return err(std::move(message));
  }

  bool in_appcast_namespace() const { return reader_.namespaceUri() == QLatin1StringView(kAppcastNamespace); }

  // Moves to the next child element of the current element; false at its end (or on an error).
  bool next_child() {
    while (!reader_.atEnd()) {
      const auto token = reader_.readNext();
      if (token == QXmlStreamReader::StartElement) return true;
      if (token == QXmlStreamReader::EndElement) return false;
    }
    return false;
  }

  bool skip_element(int depth) {
    // Callers pass 2 below rss, 3 below channel and 4 below item, so level 65 is the first one
    // refused.
    if (depth > kMaximumDepth) {
      reader_.raiseError(QStringLiteral("nested too deeply"));
      return false;
    }
    while (next_child()) {
      if (!skip_element(depth + 1)) return false;
    }
    return !reader_.hasError();
  }

  Result<void, std::string> channel() {
    while (next_child()) {
      if (reader_.name() == u"item" && reader_.namespaceUri().isEmpty()) {
        if (auto read_item = item(); !read_item) return read_item;
      } else if (!skip_element(3)) {
        return failure("malformed feed");
      }
    }
    if (reader_.hasError()) return failure("malformed feed");
    return {};
  }

  Result<void, std::string> item() {
    AppcastItem entry;
    entry.feed_signature_status = status_;
    bool version_seen = false;
    while (next_child()) {
      if (in_appcast_namespace() && reader_.name() == u"version" && !version_seen) {
        version_seen = true;
        // Leaves the reader on the end tag, as next_child needs; a child element in the version
        // text is an error.
        const QString text = reader_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (reader_.hasError()) return failure("a bad <velmora:version>");
        entry.version_string = std::string(trim_ascii(text.toStdString(), kXmlWhitespace));
      } else if (in_appcast_namespace() && reader_.name() == u"delta") {
        entry.delta = true;
        if (!skip_element(4)) return failure("malformed feed");
      } else if (reader_.name() == u"enclosure" && reader_.namespaceUri().isEmpty() && !entry.enclosure) {
        std::map<std::string, std::string> attributes;
        for (const QXmlStreamAttribute& attribute : reader_.attributes()) {
          const std::string name = attribute.name().toString().toStdString();
          const std::string value = attribute.value().toString().toStdString();
          if (attribute.namespaceUri().isEmpty()) {
            attributes.emplace(name, value);
          } else if (attribute.namespaceUri() == QLatin1StringView(kAppcastNamespace)) {
            // The stored prefix is fixed, whatever prefix the feed binds: with x bound to this
            // namespace, x:signature becomes velmora:signature, the key from_item looks up.
            // Attributes of other namespaces are dropped.
            attributes.emplace("velmora:" + name, value);
          }
        }
        if (const auto url = attributes.find("url"); url != attributes.end()) entry.enclosure_url = url->second;
        if (const auto length = attributes.find("length"); length != attributes.end()) {
          entry.content_length = content_length(length->second);
        }
        entry.enclosure = std::move(attributes);
        if (!skip_element(4)) return failure("malformed feed");
      } else if (!skip_element(4)) {
        return failure("malformed feed");
      }
    }
    if (reader_.hasError()) return failure("malformed feed");
    // An item without a version or enclosure is kept too; newest_update passes over the first kind
    // and from_item refuses the second.
    items_.push_back(std::move(entry));
    return {};
  }

  QXmlStreamReader reader_;
  int status_;
  std::vector<AppcastItem> items_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of digits by their value (leading zeros do not count).
int compare_digit_runs(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger number, so no conversion can overflow: 010
  // against 9 becomes two digits against one.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<std::vector<AppcastItem>, std::string> parse_appcast(std::string_view xml, int status) {
  if (xml.size() > kMaximumFeedBytes) return err(std::string("the feed is too large"));
  return FeedReader(xml, status).read();
}

// The signature covers the feed byte for byte, so feed must be the text as received. Undecodable
// Base64 gives 0, just like a signature that does not match.
int feed_signature_status(std::string_view feed, std::string_view signature_text, std::string_view public_key) {
  const auto signature = base64_decode(trim_ascii(signature_text, kXmlWhitespace));
  const auto key = base64_decode(public_key);
  if (!signature || !key) return 0;
  return crypto::ed25519_verify(*signature, bytes_of(feed), *key) ? 1 : 0;
}

// Returns -1, 0 or 1. Two plain integers compare by value; other texts are cut into runs of digits
// and non-digits, compared in pairs. 1.10 is above 1.9: the 1 and the dot are equal, then 10 beats
// 9.
int compare_versions(std::string_view a, std::string_view b) {
  const auto whole_a = parse_integer_text(a);
  const auto whole_b = parse_integer_text(b);
  if (whole_a && whole_b) return *whole_a < *whole_b ? -1 : (*whole_a > *whole_b ? 1 : 0);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digits_a = is_digit(a[i]);
    const bool digits_b = is_digit(b[j]);
    std::size_t end_a = i;
    while (end_a < a.size() && is_digit(a[end_a]) == digits_a) ++end_a;
    std::size_t end_b = j;
    while (end_b < b.size() && is_digit(b[end_b]) == digits_b) ++end_b;
    // Where the kinds differ, digits win: 1.2 is above 1.b.
    if (digits_a != digits_b) return digits_a ? 1 : -1;
    const std::string_view run_a = a.substr(i, end_a - i);
    const std::string_view run_b = b.substr(j, end_b - j);
    const int c = digits_a ? compare_digit_runs(run_a, run_b) : run_a.compare(run_b);
    if (c != 0) return c < 0 ? -1 : 1;
    i = end_a;
    j = end_b;
  }
  // The shared runs are equal, so the text with something left over is the higher: 1.0.1 is above
  // 1.0, and so is 1.0b.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The result points into items, so it is valid only while that vector lives unchanged. Among equal
// versions the first in the list wins; null means nothing is newer than current.
const AppcastItem* newest_update(const std::vector<AppcastItem>& items, std::string_view current) {
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : items) {
    if (item.version_string.empty()) continue;
    if (best == nullptr || compare_versions(item.version_string, best->version_string) > 0) best = &item;
  }
  if (best == nullptr || compare_versions(best->version_string, current) <= 0) return nullptr;
  return best;
}

}  // namespace velmora::host
