/*
 * Converts session descriptions to and from JSON text. Reading feeds the parser's events to one
 * handler that accepts either an object with "type" and "sdp" or an array holding the two in that
 * order, and tracks nesting depth so that only values directly inside the outermost container
 * count. The handler stops at the first fault and keeps its message, which the entry function
 * returns in place of the collected type and SDP. Writing builds an object and dumps it; both
 * directions share one table of type names.
 */
#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "service/webrtc/session_description.hpp"
#include "velmora/base/decode_messages.hpp"

namespace service::webrtc {

namespace {

// The position is the enum value: lookups cast an index to SdpType and back, so the order must
// match the enumerators, and a new one needs its name here. Matching is exact, so "Offer" is
// refused while "Unspecified" needs its capital.
constexpr std::array<std::string_view, 5> kTypeNames = {"offer", "pranswer", "answer", "rollback", "Unspecified"};
constexpr std::string_view kExpectedDescription = "struct SessionDescription";

// Reads the accepted form straight from the parser's events, so that repeated keys are seen (a DOM keeps one)
// and skipped members are never built. The parser itself keeps no recursion, so deep skipped values are cheap.
class DescriptionReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<JsonError> error;
  std::optional<SdpType> type;
  std::optional<std::string> sdp;

  bool null() override { return scalar(std::string(velmora::kFoundNull)); }
  bool boolean(bool value) override { return scalar(velmora::found_boolean(value)); }
  bool number_integer(number_integer_t value) override { return scalar(velmora::found_integer(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(velmora::found_unsigned(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(velmora::found_float(value)); }
  bool binary(binary_t&) override { return scalar("bytes"); }

  // At depth 0 the whole text is one bare string, which is refused; below depth 1 the string
  // belongs to a skipped member. The parser lets a handler take the string, so the SDP is moved
  // out, not copied.
  bool string(string_t& value) override {
    if (depth_ == 0) return fail(velmora::invalid_type(velmora::found_string(value), kExpectedDescription));
    if (depth_ > 1) return true;
    Field field = current_field();
    if (field == Field::Type) {
      type = sdp_type_from_name(value);
      if (!type) return fail(velmora::unknown_variant(value, kTypeNames));
    } else if (field == Field::Sdp) {
      sdp = std::move(value);
    }
    return element_done();
  }

  bool start_object(std::size_t) override { return open(Container::Object); }
  bool start_array(std::size_t) override { return open(Container::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The seen flag is set at the key, before its value arrives, so a repeat fails whatever the
  // first value was. Keys nested deeper return early: a "type" inside a skipped member sets no
  // flag and leaves key_ alone.
  bool key(string_t& name) override {
    if (depth_ > 1) return true;
    if (name == "type" || name == "sdp") {
      bool& seen = name == "type" ? seen_type_ : seen_sdp_;
      if (seen) return fail(velmora::duplicate_field(name));
      seen = true;
      key_ = name == "type" ? Field::Type : Field::Sdp;
    } else {
      key_ = Field::Other;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The parser's own text quotes the token it stopped at, which may be a piece of the SDP.
    if (!error) error = JsonError{"invalid JSON at byte " + std::to_string(position)};
    return false;
  }

 private:
  enum class Container { Object, Array };
  enum class Field { Type, Sdp, Other };

  bool fail(std::string message) {
    error = JsonError{std::move(message)};
    return false;
  }

  // In an object the last key decides what a value means; in an array its position does, so
  // elements_ must still be the count before this value.
  Field current_field() const {
    if (top_ == Container::Object) return key_;
    if (elements_ == 0) return Field::Type;
    if (elements_ == 1) return Field::Sdp;
    return Field::Other;
  }

  // A value at depth 1 that is not a string: wrong for "type" and "sdp", skipped for any other member.
  bool scalar(const std::string& found) {
    if (depth_ == 0) return fail(velmora::invalid_type(found, kExpectedDescription));
    if (depth_ > 1) return true;
    return wrong_or_skipped(found);
  }

  bool wrong_or_skipped(std::string_view found) {
    switch (current_field()) {
      case Field::Type:
        return fail(velmora::invalid_type(found, "variant identifier"));
      case Field::Sdp:
        return fail(velmora::invalid_type(found, "a string"));
      case Field::Other:
        break;
    }
    return element_done();
  }

  // Only arrays count. In ["offer", "v=0", 7] the 7 passes as a skipped value but raises elements_
  // to 3, so the array fails at its third element without waiting for its end.
  bool element_done() {
    if (top_ == Container::Array) {
      ++elements_;
      if (elements_ > 2) return fail(velmora::invalid_length(elements_, "2 elements in sequence"));
    }
    return true;
  }

  // A container inside the outermost one is judged while depth_ is still 1, as the value of its
  // key or position. Raising depth_ afterwards is what makes its contents skipped.
  bool open(Container container) {
    if (depth_ == 0) {
      top_ = container;
    } else if (depth_ == 1 && !wrong_or_skipped(container == Container::Object ? velmora::kFoundMap
                                                                              : velmora::kFoundSequence)) {
      return false;
    }
    ++depth_;
    return true;
  }

  // Completeness can only be judged when the outermost container closes: ["offer"] fails with
  // length 1, and {} reports "type" as missing before "sdp" is looked at.
  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    if (top_ == Container::Array) {
      if (elements_ < 2) return fail(velmora::invalid_length(elements_, velmora::struct_with_elements(
                                                                             "SessionDescription", 2)));
      return true;
    }
    if (!seen_type_) return fail(velmora::missing_field("type"));
    if (!seen_sdp_) return fail(velmora::missing_field("sdp"));
    return true;
  }

  std::size_t depth_ = 0;
  Container top_ = Container::Object;
  Field key_ = Field::Other;
  std::size_t elements_ = 0;
  bool seen_type_ = false;
  bool seen_sdp_ = false;
};

}  // namespace

std::string_view sdp_type_name(SdpType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<SdpType>(i);
  }
  return std::nullopt;
}

velmora::Result<SessionDescription, JsonError> session_description_from_json(std::string_view text) {
  // The parser would skip a byte order mark; JSON texts do not carry one, so it is refused like any stray byte.
  if (text.starts_with("\xEF\xBB\xBF")) return velmora::err(JsonError{"invalid JSON at byte 0"});
  DescriptionReader reader;
  // The last argument makes the parse strict: anything but whitespace after the first value is an
  // error.
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (reader.error) return velmora::err(std::move(*reader.error));
  if (!ok || !reader.type || !reader.sdp) return velmora::err(JsonError{"invalid JSON"});
  return SessionDescription{*reader.type, std::move(*reader.sdp)};
}

velmora::Result<std::string, JsonError> session_description_to_json(const SessionDescription& description,
                                                                   bool with_ice_policy) {
  // An object's members are kept in a std::map, so dump() writes them in byte order of their names.
  nlohmann::json object = nlohmann::json::object();
  if (with_ice_policy) object["ice_policy"] = "all";
  object["sdp"] = description.sdp;
  object["type"] = std::string(sdp_type_name(description.type));
  // dump() throws type_error for a string that is not valid UTF-8; catching it here gives callers
  // an error value like every other failure.
  try {
    return object.dump();
  } catch (const nlohmann::json::type_error&) {
    return velmora::err(JsonError{"the SDP text is not UTF-8"});
  }
}

}  // namespace service::webrtc
