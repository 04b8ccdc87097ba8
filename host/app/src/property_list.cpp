#include "velmora/host/app/property_list.hpp"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "velmora/base/base64.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::host {
namespace {

// Deeper nesting than any real property list; bounds the reader's recursion.
constexpr int kMaximumDepth = 128;
// Binary lists may share objects, so a small file can describe an enormous tree: the decoded size is bounded, in
// objects and in the bytes of their texts and data (far beyond any real list, which is a few kilobytes).
constexpr std::size_t kMaximumDecodedObjects = 1'000'000;
constexpr std::uint64_t kMaximumDecodedBytes = 64u << 20;
// 2001-01-01T00:00:00Z in Unix time.
constexpr std::int64_t kPlistEpoch = 978307200;

using Error = std::string;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ".
std::optional<PlistDate> parse_date(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t unix_seconds =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
      *minute * 60 + *second;
  return PlistDate{static_cast<double>(unix_seconds - kPlistEpoch)};
}

std::optional<std::string> format_date(PlistDate date) {
  if (!std::isfinite(date.seconds)) return std::nullopt;
  const double unix_seconds = std::floor(date.seconds) + static_cast<double>(kPlistEpoch);
  if (unix_seconds < -62135596800.0 || unix_seconds > 253402300799.0) return std::nullopt;  // years 1-9999
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(out);
}

std::optional<std::int64_t> parse_xml_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  // Unsigned 64-bit values above the signed range keep their bits, as the binary form stores them.
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_xml_real(std::string_view text) {
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf" || text == "+inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- XML ----

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : reader_(QByteArray(text.data(), static_cast<qsizetype>(text.size()))) {}

  Result<PlistValue, Error> read() {
    // The first element must be <plist>; the declaration, a DOCTYPE and comments may come before it.
    if (!next_start_element()) return err(failure("no <plist> element"));
    if (reader_.name() != u"plist") return err(Error("the root element is not <plist>"));
    if (!next_start_element()) return err(failure("<plist> holds no value"));
    auto value = read_value(1);
    if (!value) return value;
    // Nothing but the end of <plist> may follow the value.
    while (!reader_.atEnd()) {
      const auto token = reader_.readNext();
      if (token == QXmlStreamReader::StartElement) return err(Error("<plist> holds more than one value"));
      if (token == QXmlStreamReader::Characters && !reader_.isWhitespace()) {
        return err(Error("text after the value"));
      }
    }
    if (reader_.hasError()) return err(failure("malformed XML"));
    return value;
  }

 private:
  Error failure(std::string_view what) const {
    if (reader_.hasError()) return Error(what) + ": " + reader_.errorString().toStdString();
    return Error(what);
  }

  // Moves to the next start element at this level; false at an end element or the end of the document. Text
  // between elements must be whitespace.
  bool next_start_element() {
    while (!reader_.atEnd()) {
      const auto token = reader_.readNext();
      if (token == QXmlStreamReader::StartElement) return true;
      if (token == QXmlStreamReader::EndElement) return false;
      if (token == QXmlStreamReader::Characters && !reader_.isWhitespace()) {
        reader_.raiseError(QStringLiteral("text between elements"));
        return false;
      }
    }
    return false;
  }

  std::optional<std::string> element_text() {
    const QString text = reader_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    if (reader_.hasError()) return std::nullopt;
    return text.toStdString();
  }

  Result<PlistValue, Error> read_value(int depth) {
    if (depth > kMaximumDepth) return err(Error("nested too deeply"));
    const QString name = reader_.name().toString();
    if (name == u"dict") {
      PlistDict dict;
      while (next_start_element()) {
        if (reader_.name() != u"key") return err(Error("a <dict> entry without <key>"));
        auto key = element_text();
        if (!key) return err(failure("bad <key>"));
        if (!next_start_element()) return err(failure("a <key> without value"));
        auto value = read_value(depth + 1);
        if (!value) return value;
        dict.emplace_back(std::move(*key), std::move(*value));
      }
      if (reader_.hasError()) return err(failure("bad <dict>"));
      return PlistValue(std::move(dict));
    }
    if (name == u"array") {
      PlistArray array;
      while (next_start_element()) {
        auto value = read_value(depth + 1);
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      if (reader_.hasError()) return err(failure("bad <array>"));
      return PlistValue(std::move(array));
    }
    if (name == u"true" || name == u"false") {
      const auto text = element_text();
      if (!text || !trim_ascii(*text, kXmlWhitespace).empty()) return err(failure("<true/> or <false/> with content"));
      return PlistValue(name == u"true");
    }
    auto text = element_text();
    if (!text) return err(failure("bad <" + name.toStdString() + ">"));
    if (name == u"string") return PlistValue(std::move(*text));
    if (name == u"integer") {
      const auto number = parse_xml_integer(trim_ascii(*text, kXmlWhitespace));
      if (!number) return err(Error("bad <integer>"));
      return PlistValue(*number);
    }
    if (name == u"real") {
      const auto number = parse_xml_real(trim_ascii(*text, kXmlWhitespace));
      if (!number) return err(Error("bad <real>"));
      return PlistValue(*number);
    }
    if (name == u"date") {
      const auto date = parse_date(trim_ascii(*text, kXmlWhitespace));
      if (!date) return err(Error("bad <date>"));
      return PlistValue(*date);
    }
    if (name == u"data") {
      // Writers wrap and indent long data.
      auto bytes = base64_decode(*text, Base64Form::PropertyList);
      if (!bytes) return err(Error("bad <data>"));
      return PlistValue(PlistData{std::string(text_of(*bytes))});
    }
    return err(Error("unknown element <" + name.toStdString() + ">"));
  }

  QXmlStreamReader reader_;
};

// ---- binary ----
//
// "bplist00", the objects, the offset table, then a 32-byte trailer:
//   6 bytes unused, 1 byte offset size, 1 byte object-reference size, 8 bytes object count, 8 bytes top object,
//   8 bytes offset-table offset (all big-endian).
// Object marker byte: high nibble type, low nibble size (0xF: the size follows as an integer object).
//   0x08 false, 0x09 true, 0x1n integer of 2^n bytes, 0x2n real of 2^n bytes, 0x33 date (8-byte real),
//   0x4n data, 0x5n ASCII string, 0x6n UTF-16BE string (n code units), 0xAn array, 0xDn dictionary (n key
//   references, then n value references).

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  Result<PlistValue, Error> read() {
    if (bytes_.size() < 8 + 1 + 32 || bytes_.substr(0, 8) != "bplist00") return err(Error("not a binary plist"));
    const std::string_view trailer = bytes_.substr(bytes_.size() - 32);
    offset_size_ = static_cast<std::uint8_t>(trailer[6]);
    ref_size_ = static_cast<std::uint8_t>(trailer[7]);
    const std::uint64_t count = big_endian(trailer.substr(8, 8));
    const std::uint64_t top = big_endian(trailer.substr(16, 8));
    table_offset_ = big_endian(trailer.substr(24, 8));
    auto valid_size = [](unsigned size) { return size == 1 || size == 2 || size == 4 || size == 8; };
    if (!valid_size(offset_size_) || !valid_size(ref_size_)) return err(Error("bad trailer sizes"));
    const std::uint64_t objects_end = bytes_.size() - 32;
    if (count == 0 || top >= count || table_offset_ < 8 || table_offset_ >= objects_end) {
      return err(Error("bad trailer"));
    }
    if (count > (objects_end - table_offset_) / offset_size_) return err(Error("offset table out of range"));
    object_count_ = count;
    on_path_.assign(count, false);
    return read_object(top, 1);
  }

 private:
  static std::uint64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char b : bytes) value = (value << 8) | static_cast<std::uint8_t>(b);
    return value;
  }

  // The bytes [at, at + length) of the object area, or none when they leave it.
  std::optional<std::string_view> span(std::uint64_t at, std::uint64_t length) const {
    if (at < 8 || at > table_offset_ || length > table_offset_ - at) return std::nullopt;
    return bytes_.substr(at, length);
  }

  std::optional<std::uint64_t> object_offset(std::uint64_t ref) const {
    if (ref >= object_count_) return std::nullopt;
    const std::uint64_t offset = big_endian(bytes_.substr(table_offset_ + ref * offset_size_, offset_size_));
    if (offset < 8 || offset >= table_offset_) return std::nullopt;
    return offset;
  }

  // The count in the marker's low nibble, or the integer object after it for 0xF; `at` moves past it.
  std::optional<std::uint64_t> read_count(std::uint8_t marker, std::uint64_t& at) const {
    const unsigned nibble = marker & 0x0f;
    if (nibble != 0x0f) return nibble;
    const auto int_marker = span(at, 1);
    if (!int_marker || (static_cast<std::uint8_t>((*int_marker)[0]) & 0xf0) != 0x10) return std::nullopt;
    const unsigned width = 1u << (static_cast<std::uint8_t>((*int_marker)[0]) & 0x0f);
    if (width > 8) return std::nullopt;
    const auto value = span(at + 1, width);
    if (!value) return std::nullopt;
    at += 1 + width;
    return big_endian(*value);
  }

  Result<PlistValue, Error> read_object(std::uint64_t ref, int depth) {
    if (depth > kMaximumDepth) return err(Error("nested too deeply"));
    if (++decoded_ > kMaximumDecodedObjects) return err(Error("too many objects"));
    const auto offset = object_offset(ref);
    if (!offset) return err(Error("bad object reference"));
    if (on_path_[ref]) return err(Error("reference cycle"));
    const auto marker_byte = span(*offset, 1);
    if (!marker_byte) return err(Error("object out of range"));
    const auto marker = static_cast<std::uint8_t>((*marker_byte)[0]);
    std::uint64_t at = *offset + 1;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return PlistValue(false);
        if (marker == 0x09) return PlistValue(true);
        return err(Error("unsupported marker"));
      case 0x1: {
        const unsigned width = 1u << (marker & 0x0f);
        if (width > 16) return err(Error("bad integer"));
        const auto bytes = span(at, width);
        if (!bytes) return err(Error("integer out of range"));
        if (width == 16) {
          // 128-bit integers hold unsigned 64-bit values; anything wider than 64 bits is refused.
          if (big_endian(bytes->substr(0, 8)) != 0) return err(Error("integer too large"));
          return PlistValue(static_cast<std::int64_t>(big_endian(bytes->substr(8))));
        }
        // 1-, 2- and 4-byte integers are unsigned; 8-byte ones signed.
        return PlistValue(static_cast<std::int64_t>(big_endian(*bytes)));
      }
      case 0x2:
      case 0x3: {
        if ((marker >> 4) == 0x3 && marker != 0x33) return err(Error("bad date"));
        const unsigned width = (marker >> 4) == 0x3 ? 8 : 1u << (marker & 0x0f);
        if (width != 4 && width != 8) return err(Error("bad real"));
        const auto bytes = span(at, width);
        if (!bytes) return err(Error("real out of range"));
        double value = 0;
        if (width == 4) {
          const auto bits = static_cast<std::uint32_t>(big_endian(*bytes));
          float single = 0;
          std::memcpy(&single, &bits, 4);
          value = single;
        } else {
          const std::uint64_t bits = big_endian(*bytes);
          std::memcpy(&value, &bits, 8);
        }
        if ((marker >> 4) == 0x3) return PlistValue(PlistDate{value});
        return PlistValue(value);
      }
      case 0x4:
      case 0x5:
      case 0x6: {
        const auto count = read_count(marker, at);
        if (!count) return err(Error("bad length"));
        const bool utf16 = (marker >> 4) == 0x6;
        if (utf16 && *count > std::numeric_limits<std::uint64_t>::max() / 2) return err(Error("bad length"));
        const auto bytes = span(at, utf16 ? *count * 2 : *count);
        if (!bytes) return err(Error("string out of range"));
        decoded_bytes_ += bytes->size();
        if (decoded_bytes_ > kMaximumDecodedBytes) return err(Error("decoded texts and data too large"));
        if ((marker >> 4) == 0x4) return PlistValue(PlistData{std::string(*bytes)});
        if (!utf16) {
          for (const char c : *bytes) {
            if (static_cast<std::uint8_t>(c) > 0x7f) return err(Error("non-ASCII byte in an ASCII string"));
          }
          return PlistValue(std::string(*bytes));
        }
        auto text = utf16_to_utf8(*bytes);
        if (!text) return err(Error("bad UTF-16 string"));
        return PlistValue(std::move(*text));
      }
      case 0xA:
      case 0xD: {
        const auto count = read_count(marker, at);
        if (!count) return err(Error("bad length"));
        const bool dict = (marker >> 4) == 0xD;
        const std::uint64_t refs = dict ? *count * 2 : *count;
        if (*count > table_offset_ || refs > (table_offset_ - at) / ref_size_) return err(Error("bad length"));
        const auto table = span(at, refs * ref_size_);
        if (!table) return err(Error("references out of range"));
        auto ref_at = [&](std::uint64_t i) { return big_endian(table->substr(i * ref_size_, ref_size_)); };
        on_path_[ref] = true;
        PlistValue result;
        if (dict) {
          PlistDict entries;
          for (std::uint64_t i = 0; i < *count; ++i) {
            auto key = read_object(ref_at(i), depth + 1);
            if (!key) return key;
            if (key->as_string() == nullptr) return err(Error("a dictionary key that is not a string"));
            auto value = read_object(ref_at(*count + i), depth + 1);
            if (!value) return value;
            entries.emplace_back(std::move(*std::get_if<std::string>(&key->value)), std::move(*value));
          }
          result = PlistValue(std::move(entries));
        } else {
          PlistArray items;
          for (std::uint64_t i = 0; i < *count; ++i) {
            auto item = read_object(ref_at(i), depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
          }
          result = PlistValue(std::move(items));
        }
        on_path_[ref] = false;
        return result;
      }
      default:
        return err(Error("unsupported marker"));
    }
  }

  static std::optional<std::string> utf16_to_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const std::uint32_t unit = load_be16(bytes_of(bytes).data() + i);
      std::uint32_t code = unit;
      if (unit >= 0xd800 && unit <= 0xdbff) {
        if (i + 3 >= bytes.size()) return std::nullopt;
        const std::uint32_t low = load_be16(bytes_of(bytes).data() + i + 2);
        if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
        code = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        return std::nullopt;
      }
      append_utf8(out, static_cast<char32_t>(code));
    }
    return out;
  }

  std::string_view bytes_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t table_offset_ = 0;
  std::uint64_t object_count_ = 0;
  std::vector<bool> on_path_;
  std::size_t decoded_ = 0;
  std::uint64_t decoded_bytes_ = 0;
};

// ---- writing ----

bool append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<std::uint8_t>(c);
    // XML 1.0 cannot hold these characters at all, not even as references: the controls, and U+FFFE and U+FFFF
    // (EF BF BE, EF BF BF), which a binary list's UTF-16 strings may carry.
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (byte == 0xEF && text.substr(i, 3) >= "\xEF\xBF\xBE" && text.substr(i, 3) <= "\xEF\xBF\xBF") return false;
    switch (c) {
      case '&': out += "&amp;"; break;
      // A reader turns a bare carriage return into a line feed; written as a reference it stays what it was.
      case '\r': out += "&#13;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return true;
}

Result<void, Error> write_value(std::string& out, const PlistValue& value, int depth) {
  if (depth > kMaximumDepth) return err(Error("nested too deeply"));
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  return std::visit(
      [&](const auto& v) -> Result<void, Error> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += indent + (v ? "<true/>\n" : "<false/>\n");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += indent + "<integer>" + std::to_string(v) + "</integer>\n";
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return err(Error("a real without a finite value"));
          char text[64];
          std::snprintf(text, sizeof text, "%.17g", v);
          out += indent + "<real>" + text + "</real>\n";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += indent + "<string>";
          if (!append_escaped(out, v)) return err(Error("a string with a character XML cannot hold"));
          out += "</string>\n";
        } else if constexpr (std::is_same_v<T, PlistData>) {
          out += indent + "<data>" + base64_encode(bytes_of(v.bytes)) + "</data>\n";
        } else if constexpr (std::is_same_v<T, PlistDate>) {
          const auto text = format_date(v);
          if (!text) return err(Error("a date out of range"));
          out += indent + "<date>" + *text + "</date>\n";
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          if (v.empty()) {
            out += indent + "<array/>\n";
            return {};
          }
          out += indent + "<array>\n";
          for (const PlistValue& item : v) {
            if (auto written = write_value(out, item, depth + 1); !written) return written;
          }
          out += indent + "</array>\n";
        } else {
          if (v.empty()) {
            out += indent + "<dict/>\n";
            return {};
          }
          out += indent + "<dict>\n";
          for (const auto& [key, item] : v) {
            out += indent + "\t<key>";
            if (!append_escaped(out, key)) return err(Error("a key with a character XML cannot hold"));
            out += "</key>\n";
            if (auto written = write_value(out, item, depth + 1); !written) return written;
          }
          out += indent + "</dict>\n";
        }
        return {};
      },
      value.value);
}

}  // namespace

const PlistValue* PlistValue::find(std::string_view key) const {
  const PlistDict* dict = as_dict();
  if (dict == nullptr) return nullptr;
  const PlistValue* found = nullptr;
  for (const auto& [name, item] : *dict) {
    if (name == key) found = &item;
  }
  return found;
}

Result<PlistValue, std::string> parse_property_list(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") return parse_binary_property_list(bytes);
  return parse_xml_property_list(bytes);
}

Result<PlistValue, std::string> parse_xml_property_list(std::string_view text) { return XmlReader(text).read(); }

Result<PlistValue, std::string> parse_binary_property_list(std::string_view bytes) {
  return BinaryReader(bytes).read();
}

Result<std::string, std::string> write_xml_property_list(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (auto written = write_value(out, root, 0); !written) return err(written.error());
  out += "</plist>\n";
  return out;
}

}  // namespace velmora::host
