/*
 * Turns raw values into display text and answers small questions the interface asks about them.
 * Sizes, durations and connection states become labels; session names are chosen from several
 * sources, with unusable ones passed over. Peer search and the hostname check share one
 * lower-casing routine, because both sides of a comparison must be folded alike. Malformed JSON,
 * avatars and option values lead to a fallback or an empty result rather than an exception. The
 * functions keep no state between calls.
 */
#include "velmora/ui/common/formatters.hpp"

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "velmora/ui/common/options.hpp"

namespace velmora::ui::common {

namespace {

// Two decimals with an exact tie rounded away from zero, as fixed-point notation is everywhere else in the product:
// 1152 bytes are "1.13 KB". printf's "%.2f" rounds an exact binary tie to even and showed "1.12 KB".
std::string two_decimals(double value) {
  // Infinity and NaN print without a decimal point, which the digit work below relies on.
  if (!std::isfinite(value)) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.2f", value);
    return buffer;
  }
  // Forty decimals decide the third one exactly for any size shown here: a double that is no tie lies further
  // from it than the digits printed.
  char buffer[400];
  // The largest double has 309 digits before the point, so with the point, 40 decimals and the
  // terminator it needs 351 bytes. The sign is left out here because a carry may insert a digit at
  // the front.
  std::snprintf(buffer, sizeof(buffer), "%.40f", std::fabs(value));
  const std::string digits(buffer);
  const std::size_t dot = digits.find('.');
  // Keeps the point and two decimals, cutting without rounding: 1.125 leaves "1.12", and the 5
  // that follows raises it to "1.13".
  std::string kept = digits.substr(0, dot + 3);
  if (digits[dot + 3] >= '5') {
    std::size_t i = kept.size();
    bool carry = true;
    // Adds one to the last digit and carries leftwards across the point. For 9.999 the kept "9.99"
    // turns into "0.00" with the carry left over, and the inserted 1 makes it "10.00".
    while (carry && i > 0) {
      char& c = kept[--i];
      if (c == '.') continue;
      if (c == '9') {
        c = '0';
      } else {
        ++c;
        carry = false;
      }
    }
    if (carry) kept.insert(kept.begin(), '1');
  }
  return value < 0 ? "-" + kept : kept;
}

// Pads to at least two digits and never cuts, so 7 gives "07" and 120 stays "120".
std::string two_digits(long long value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? std::string(2 - text.size(), '0') + text : text;
}

bool cased(char32_t c) {
  return QChar::isLower(c) || QChar::isUpper(c) || QChar::isTitleCase(c);
}

// Characters that the final sigma rule looks past when it seeks the neighbouring letter, such as
// accents written as separate marks, apostrophes and full stops.
bool case_ignorable(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
      return true;
    default:
      break;
  }
  switch (c) {
    case U'\'': case U'.': case U':': case U'\u00B7': case U'\u0387': case U'\u05F4': case U'\u2018':
    case U'\u2019': case U'\u2024': case U'\u2027': case U'\uFE13': case U'\uFE52': case U'\uFE55':
    case U'\uFF07': case U'\uFF0E': case U'\uFF1A':
      return true;
    default:
      return false;
  }
}

// Full lower case, with the capital sigma at the end of a word as the final small sigma (Qt maps every one to the
// medial form, so "ΟΔΟΣ" would not find a name written "Οδος" with its final letter).
std::string final_sigma_lower(std::string_view text) {
  // Whole code points are needed: in UTF-16 a letter outside the basic plane would be two halves,
  // and neither would count as cased.
  const QList<uint> points = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
  QString out;
  for (qsizetype i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (c != U'\u03A3') {
      out += QString::fromUcs4(&c, 1).toLower();
      continue;
    }
    qsizetype before = i - 1;
    while (before >= 0 && case_ignorable(points[before])) --before;
    qsizetype after = i + 1;
    while (after < points.size() && case_ignorable(points[after])) ++after;
    // Final means a letter before and none after. In "ΣΑΣ" the first sigma has nothing before it
    // and becomes σ, the last becomes ς; a sigma standing alone becomes σ.
    const bool final = before >= 0 && cased(points[before]) && !(after < points.size() && cased(points[after]));
    out += final ? QChar(0x03C2) : QChar(0x03C3);
  }
  return out.toStdString();
}

std::string lower(std::string_view text) { return final_sigma_lower(text); }

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// A control character of ASCII: a code point below 32 or 127 (UTF-8 writes these, and only these, as single bytes
// below 0x20 or 0x7F).
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Goes through QString so that Unicode white space at the ends is removed too, not just ASCII
// blanks; inner blanks stay.
std::string trimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

}  // namespace

// The unit is chosen before rounding, so 1048575 bytes are still KB and read "1024.00 KB".
std::string readableFileSize(double size) {
  if (size < 1024) return two_decimals(size) + " B";
  if (size < 1048576) return two_decimals(size / 1024) + " KB";
  if (size < 1073741824) return two_decimals(size / 1048576) + " MB";
  return two_decimals(size / 1073741824) + " GB";
}

// 3725 seconds give "01:02:05". Hours are not wrapped into days: 360000 seconds give "100:00:00".
std::string formatDurationToTime(std::chrono::seconds duration) {
  const long long total = duration.count();
  return two_digits(total / 3600) + ":" + two_digits((total / 60) % 60) + ":" + two_digits(total % 60);
}

std::string getConnectionText(bool secure, bool direct, const std::string& streamType,
                              const std::function<std::string(const std::string&)>& translate) {
  // The English sentence is both the translation key and the text shown when no translator is
  // given.
  const char* key = secure ? (direct ? "Direct and encrypted connection" : "Relayed and encrypted connection")
                           : (direct ? "Direct and unencrypted connection" : "Relayed and unencrypted connection");
  std::string text = translate ? translate(key) : std::string(key);
  // A "Relay" stream is displayed as TCP, so a secure relayed one reads "Relayed and encrypted
  // connection (TCP)" before translation. An empty type adds no brackets.
  const std::string stream = streamType == "Relay" ? std::string("TCP") : streamType;
  if (!stream.empty()) text += " (" + stream + ")";
  return text;
}

std::string connectionTooltip(bool secure, bool direct, const std::string& streamType, const std::string& fingerprint,
                              bool product, const std::function<std::string(const std::string&)>& translate) {
  auto tr = [&](const char* key) { return translate ? translate(key) : std::string(key); };
  // In the product, the stream type is left out of the secure and direct case only, and the
  // fingerprint is left out in every case.
  if (product) return secure && direct ? tr("Direct and encrypted connection") : getConnectionText(secure, direct, streamType, translate);
  std::string shown;
  if (fingerprint.empty()) {
    shown = "N/A";
  } else {
    // A user compares it character by character: the break is added after the 40th, none is replaced by it.
    shown = fingerprint.size() > 40 ? fingerprint.substr(0, 40) + "\n" + fingerprint.substr(40) : fingerprint;
  }
  return getConnectionText(secure, direct, streamType, translate) + "\n" + tr("Fingerprint") + ":\n" + shown;
}

// Changes the first character only, so "hELLO" becomes "HELLO". QString is used because the first
// letter may take several bytes in UTF-8.
std::string toCapitalized(std::string_view text) {
  if (text.empty()) return {};
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const QString capitalized = q.left(1).toUpper() + q.mid(1);
  return capitalized.toStdString();
}

// Working byte by byte is sound because a space byte never occurs inside a longer UTF-8 sequence.
// Each space grows to two bytes, so offsets into the original text no longer fit.
std::string nonBreaking(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "\xC2\xA0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// All four edges count as inside, so a point on the border shared by two rectangles lies in both.
bool isPointInRect(PointF p, RectF r) { return r.left <= p.x && p.x <= r.right && r.top <= p.y && p.y <= r.bottom; }

std::string upstream_tab_label(const std::string& peerId, const std::string& label, const std::string& peer_json,
                               const std::function<void(const std::string&)>& log) {
  const std::string shown = label.empty() ? peerId : label;
  // With exceptions switched off, unparsable text yields a discarded value that is no object, so
  // it takes the same path as JSON of the wrong type.
  const auto json = nlohmann::json::parse(peer_json, nullptr, false);
  if (!json.is_object()) {
    if (log) log("Failed to get hostname:not a JSON object");
    return shown;
  }
  const auto info = json.find("info");
  if (info == json.end() || !info->is_object()) return shown;
  const auto host = info->find("hostname");
  if (host == info->end() || !host->is_string()) return shown;
  const std::string hostname = host->get<std::string>();
  // Avoids naming the host twice: the label "Office-PC" with host "office-pc" stays as it is,
  // while "123" becomes "123@office-pc".
  if (hostname.empty() || contains(lower(shown), lower(hostname))) return shown;
  return shown + "@" + hostname;
}

// The first usable name wins, in the order label, host name, remote name. Trimming comes before
// the control character test, so a trailing line break does not rule a name out, but one in the
// middle does.
std::string velmoraSessionName(const std::string& label, const std::string& hostName, const std::string& peerId,
                               const std::string& remoteName) {
  for (const std::string* candidate : {&label, &hostName, &remoteName}) {
    const std::string t = trimmed(*candidate);
    if (!t.empty() && !has_control(t) && !t.starts_with("vlr-")) return t;
  }
  // An ID with this prefix is not shown to the user; a fixed text takes its place, and other IDs
  // appear as they are.
  return peerId.starts_with("vlr-") ? std::string("远程电脑") : peerId;
}

std::string product_tab_label(const std::string& peerId, const std::string& label, const std::string& peer_json,
                              const std::string& remote_state_json) {
  std::string host, remote;
  try {
    // The prefix decides which JSON is read, so at most one of host and remote is filled and the
    // other document is not even parsed.
    if (peerId.starts_with("vlr-")) {
      const auto state = nlohmann::json::parse(remote_state_json);
      if (state.contains("peers")) {
        // A list, read entry by entry: an entry that is no object is an error (no name), one whose id is no text
        // is not the peer sought.
        const auto& peers = state.at("peers");
        for (std::size_t i = 0; peers.is_array() && i < peers.size(); ++i) {
          const auto& peer = peers[i];
          if (!peer.is_object()) break;
          const auto id = peer.find("id");
          if (id != peer.end() && id->is_string() && id->get<std::string>() == peerId) {
            const auto name = peer.find("name");
            remote = name != peer.end() && name->is_string() ? name->get<std::string>() : std::string();
            break;
          }
        }
      }
    } else {
      const auto peer = nlohmann::json::parse(peer_json);
      // A missing key or a wrong type throws here, and the handler below turns that into no name.
      // The label can still win afterwards, so bad JSON does not hide it.
      host = peer.at("info").at("hostname").get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    host.clear();
    remote.clear();
  }
  return velmoraSessionName(label, host, peerId, remote);
}

std::string lowerText(std::string_view text) { return lower(text); }

// The query must already be in lower case, as lowerText makes it, because only the peer's fields
// are folded here: "PC" would never match. An empty query matches every peer, and the note counts
// only when noteTab is set.
bool matchPeer(const std::string& query, const PeerSearchFields& peer, bool noteTab) {
  if (query.empty()) return true;
  for (const std::string* field : {&peer.id, &peer.hostname, &peer.username, &peer.alias}) {
    if (contains(lower(*field), query)) return true;
  }
  return noteTab && contains(lower(peer.note), query);
}

void updateTextAndPreserveSelection(TextController& controller, std::string text) {
  // A reference into the controller, so the selection has to be read before setValue replaces the
  // value.
  const TextEditingValue& old = controller.value();
  // A selection made from its end back to its start (extent before base) is as much a selection.
  const bool had_selection = old.selection_base != old.selection_extent;
  TextEditingValue next;
  next.text = std::move(text);
  // Old offsets may not fit the new text, so they are not carried over: a selection becomes the
  // whole new text, and a bare cursor goes to its end.
  if (had_selection) {
    next.selection_base = 0;
    next.selection_extent = next.text.size();
  } else {
    next.selection_base = next.selection_extent = next.text.size();
  }
  controller.setValue(std::move(next));
}

AvatarSource avatar_source(std::string_view avatar) {
  const std::string t = trimmed(avatar);
  if (t.empty()) return AvatarSource::none;
  if (t.starts_with("data:image/")) return avatar_data_url_bytes(t) ? AvatarSource::data : AvatarSource::none;
  if (t.starts_with("http://") || t.starts_with("https://")) return AvatarSource::url;
  return AvatarSource::none;
}

std::optional<std::vector<std::uint8_t>> avatar_data_url_bytes(std::string_view avatar) {
  const std::string t = trimmed(avatar);
  if (!t.starts_with("data:image/")) return std::nullopt;
  const std::size_t comma = t.find(',');
  if (comma == std::string::npos || comma == 0) return std::nullopt;
  const std::string payload = t.substr(comma + 1);
  // Strict decoding: one illegal character rejects the whole payload, where the default would skip
  // it and return altered bytes.
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return std::vector<std::uint8_t>(decoded.decoded.begin(), decoded.decoded.end());
}

std::vector<std::string> logoAssetCandidatesForBrightness(bool dark) {
  return dark ? std::vector<std::string>{"assets/logo_dark.png", "assets/logo.png"}
              : std::vector<std::string>{"assets/logo_light.png", "assets/logo.png"};
}

std::string platform_image_asset(std::string_view platform) {
  if (platform.empty()) return {};
  // Any name not listed here, not just Windows, gets the "win" image; an empty one has already
  // returned no path.
  const char* name = platform == "Mac OS" ? "mac" : platform == "Linux" ? "linux" : platform == "Android" ? "android" : "win";
  return std::string("assets/") + name + ".svg";
}

// The settings are asked in order of rank. "true" or "false" in common settles it alone, then the
// view and full modes do, and the remote configuration option counts only for custom or an unknown
// mode. So common "false" with mode "full" can be blocked.
bool canBeBlocked(std::string_view common, std::string_view accessMode, std::string_view allowRemoteConfig) {
  if (common == "true") return false;
  if (common == "false") return true;
  const std::optional<AccessMode> mode = accessModeOf(accessMode);
  if (mode == AccessMode::view) return true;
  if (mode == AccessMode::full) return false;
  return !option2bool("allow-remote-config-modification", allowRemoteConfig);
}

// accessModeOf compares option values with these strings, so changing one also changes which
// stored values are recognised.
std::string_view memberName(AccessMode value) {
  switch (value) {
    case AccessMode::custom: return "custom";
    case AccessMode::full: return "full";
    case AccessMode::view: return "view";
  }
  return "";
}

std::string_view memberName(LocationStatus value) {
  switch (value) {
    case LocationStatus::bread: return "bread";
    case LocationStatus::pathLocation: return "pathLocation";
    case LocationStatus::fileSearchBar: return "fileSearchBar";
  }
  return "";
}

std::string_view memberName(SwitchType) { return "scheckbox"; }

std::string_view memberName(MouseButtons value) {
  switch (value) {
    case MouseButtons::left: return "left";
    case MouseButtons::right: return "right";
    case MouseButtons::wheel: return "wheel";
    case MouseButtons::back: return "back";
  }
  return "";
}

// The leading underscore is part of the text: view gives "_AccessMode.view", which accessModeOf
// does not accept, as it expects the bare "view".
std::string toText(AccessMode value) { return "_AccessMode." + std::string(memberName(value)); }
std::string toText(LocationStatus value) { return "LocationStatus." + std::string(memberName(value)); }
std::string toText(SwitchType value) { return "SwitchType." + std::string(memberName(value)); }
std::string toText(MouseButtons value) { return "MouseButtons." + std::string(memberName(value)); }

// The match is exact, so "View" and an empty option both give nullopt.
std::optional<AccessMode> accessModeOf(std::string_view option) {
  for (AccessMode mode : {AccessMode::custom, AccessMode::full, AccessMode::view}) {
    if (option == memberName(mode)) return mode;
  }
  return std::nullopt;
}

bool blocked_by_mouse_time(double t0_ms, std::optional<double> mouse_time_ms) {
  if (!mouse_time_ms || std::isnan(*mouse_time_ms)) return false;
  // With a mouse time of 1000, a t0 of 1100 is blocked and one of 1120 is not. A mouse time later
  // than t0 gives a negative difference and blocks too.
  const double d = t0_ms - *mouse_time_ms;
  // Subtracting equal infinities gives NaN, which is treated like a missing mouse time.
  return !std::isnan(d) && d < 120;
}

}  // namespace velmora::ui::common
