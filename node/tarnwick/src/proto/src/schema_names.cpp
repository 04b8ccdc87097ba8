#include "tarnwick/proto/schema_names.hpp"

#include <cctype>
#include <vector>

#include "velmora/base/text_case.hpp"

namespace tarnwick::proto {
namespace {

// protoc's default json_name: underscores dropped, the letter after each one capitalised.
std::string default_json_name(std::string_view name) {
  std::string out;
  bool capitalise_next = false;
  for (char c : name) {
    if (c == '_') {
      capitalise_next = true;
    } else if (capitalise_next) {
      out += velmora::ascii_upper(c);
      capitalise_next = false;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_alnum(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_alnum(text[i])) ++i;
    std::string_view part = text.substr(start, i - start);
    // Within an alphanumeric run: digits keep the case mode of what came before them.
    enum class Mode { Boundary, Lower, Upper } mode = Mode::Boundary;
    std::size_t word_start = 0;
    for (std::size_t j = 0; j < part.size(); ++j) {
      char c = part[j];
      if (j + 1 >= part.size()) break;
      char next = part[j + 1];
      Mode next_mode = is_lower(c) ? Mode::Lower : is_upper(c) ? Mode::Upper : mode;
      if (next_mode == Mode::Lower && is_upper(next)) {
        words.emplace_back(part.substr(word_start, j + 1 - word_start));
        word_start = j + 1;
        mode = Mode::Boundary;
      } else if (mode == Mode::Upper && is_upper(c) && is_lower(next)) {
        if (j > word_start) words.emplace_back(part.substr(word_start, j - word_start));
        word_start = j;
        mode = Mode::Boundary;
      } else {
        mode = next_mode;
      }
    }
    if (word_start < part.size()) words.emplace_back(part.substr(word_start));
  }
  return words;
}

}  // namespace

std::string schema_package(const google::protobuf::FileDescriptor* file) {
  if (file->package() == "rpc_error") return "error";
  return file->package();
}

std::string schema_full_name(const google::protobuf::Descriptor* message) {
  const std::string& package = message->file()->package();
  std::string path = message->full_name();
  if (!package.empty()) path = path.substr(package.size() + 1);
  std::string schema = schema_package(message->file());
  return schema.empty() ? path : schema + "." + path;
}

std::string type_url(const google::protobuf::Descriptor* message) {
  return std::string(kTypeUrlPrefix) + schema_full_name(message);
}

std::string field_schema_name(const google::protobuf::FieldDescriptor* field) {
  if (field->has_json_name() && field->json_name() != default_json_name(field->name())) return field->json_name();
  return field->name();
}

std::string_view enum_value_schema_name(const google::protobuf::EnumValueDescriptor* value) {
  if (value->type()->full_name() == "api.instance.ConnectorStatus" && value->name() == "ConnectorConnected") {
    return "Connected";
  }
  return value->name();
}

std::string record_name(const google::protobuf::Descriptor* message) { return upper_camel_case(message->name()); }

std::string upper_camel_case(std::string_view text) {
  std::string out;
  for (const std::string& word : split_words(text)) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      out += i == 0 ? velmora::ascii_upper(word[i]) : velmora::ascii_lower(word[i]);
    }
  }
  return out;
}

std::string snake_case(std::string_view text) {
  std::string out;
  for (const std::string& word : split_words(text)) {
    if (!out.empty()) out += '_';
    out += velmora::ascii_lower(word);
  }
  return out;
}

}  // namespace tarnwick::proto
