#include "tarnwick/core/config_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/config/secret_mask.hpp"
#include "velmora/base/read_whole.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::core {

namespace {

constexpr const char* kConfigTarget = "tarnwick::common::config";

struct SystemError {
  std::string text;
  std::string message() const { return text; }
};

template <class T>
bool is_given(const std::optional<T>& value) {
  return value.has_value();
}
inline bool is_given(bool value) { return value; }
template <class T>
bool is_given(const std::vector<T>& value) {
  return !value.empty();
}

// The length in bytes of the name character at byte `i`: a letter or digit of any script (Unicode's Alphabetic
// property or a number category) or "_". 0 when something else stands there, such as a punctuation mark, a symbol
// or a blank beyond ASCII ("$NAME，" names NAME).
std::size_t name_char_length(std::string_view text, std::size_t i) {
  const velmora::Utf8Step step = velmora::next_utf8(text, i);
  if (!step.ok) return 0;
  const auto c = static_cast<UChar32>(step.code_point);
  if (c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return step.length;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return step.length;
  return 0;
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !velmora::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string not_found(const std::string& name) {
  return "error looking key '" + name + "' up: environment variable not found";
}

// The components of a path as written: a trailing separator adds none, nor does a "." after the first
// component, so "cfg/" and "cfg/." are "cfg"; a leading "." and ".." stay, nothing is made absolute or resolved.
std::vector<std::filesystem::path> written_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool network_options_given(const NetworkOptions& options) {
  bool given = false;
#define TARNWICK_CHECK_GIVEN(field, letter, kind_name) given = given || is_given(options.field);
  TARNWICK_NETWORK_OPTIONS(TARNWICK_CHECK_GIVEN)
#undef TARNWICK_CHECK_GIVEN
  return given;
}

velmora::Result<ConfigSources, common::Error> collect_config_sources(const Cli& cli) {
  ConfigSources sources;
  for (const std::string& file : cli.config_file.value_or(std::vector<std::string>{})) {
    sources.entries.push_back({file, false});
    ++sources.config_file_count;
  }
  if (cli.config_dir) {
    const std::filesystem::path dir(*cli.config_dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      return velmora::err(common::Error::from_text("config_dir " + *cli.config_dir + " is not a directory"));
    }
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return velmora::err(common::Error::from_source(SystemError{ec.message()}));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return velmora::err(common::Error::from_source(SystemError{ec.message()}));
      const std::filesystem::path joined = dir / it->path().filename();
      std::error_code status_ec;
      if (!std::filesystem::is_regular_file(joined, status_ec)) continue;
      const std::string name = it->path().filename().string();
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "toml") continue;
      sources.entries.push_back({joined.string(), true});
      ++sources.config_dir_count;
    }
  }
  if (cli.daemon) {
    sources.cli_instance_wanted = false;
  } else if (sources.entries.empty() && !cli.config_server) {
    sources.cli_instance_wanted = true;
  } else {
    sources.cli_instance_wanted = cli.network_options.network_name.has_value();
  }
  return sources;
}

velmora::Result<ExpandedText, std::string> expand_environment_variables(std::string_view text) {
  if (text.find('$') == std::string_view::npos) return ExpandedText{std::string(text), false};
  // Past the last "}" no "${" can close: found once, it spares a search to the end of the text for every "${"
  // there, which made a text of many unclosed "${" take time growing with the square of its length.
  const std::size_t last_close = text.rfind('}');
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      out += '$';
      ++i;
      continue;
    }
    const char next = text[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (next == '{') {
      const std::size_t close =
          last_close == std::string_view::npos || last_close < i + 2 ? std::string_view::npos : text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += "${";
        i += 2;
        continue;
      }
      const std::string_view inner = text.substr(i + 2, close - i - 2);
      const std::size_t split = inner.find(":-");
      std::string name(inner);
      std::optional<std::string> fallback;
      if (split != std::string_view::npos && split > 0) {
        name = std::string(inner.substr(0, split));
        fallback = std::string(inner.substr(split + 2));
      }
      if (auto value = environment_value(name)) {
        out += *value;
      } else if (fallback) {
        out += *fallback;
      } else {
        return velmora::err(not_found(name));
      }
      i = close + 1;
    } else if (name_char_length(text, i + 1) > 0) {
      std::size_t end = i + 1;
      while (end < text.size()) {
        const std::size_t length = name_char_length(text, end);
        if (length == 0) break;
        end += length;
      }
      const std::string name(text.substr(i + 1, end - i - 1));
      auto value = environment_value(name);
      if (!value) return velmora::err(not_found(name));
      out += *value;
      i = end;
    } else {
      out += '$';
      ++i;
    }
  }
  return ExpandedText{std::move(out), true};
}

launcher::ConfigPermission config_permission_for(const std::filesystem::path& path, config::ConfigLoader& loader,
                                                  const std::optional<std::filesystem::path>& config_dir,
                                                  bool used_variables) {
  using launcher::ConfigPermission;
  struct stat info {};
  const bool read_only = ::stat(path.c_str(), &info) != 0 || (info.st_mode & 0222) == 0;
  if (used_variables) {
    VELMORA_LOG_INFO("tarnwick::common::config", "Config file {} uses environment variables, marked as READ_ONLY and NO_DELETE",
                     path.string());
    return {ConfigPermission::kReadOnly | ConfigPermission::kNoDelete};
  }
  if (read_only) return {ConfigPermission::kReadOnly | ConfigPermission::kNoDelete};
  if (!config_dir || written_components(path.parent_path()) != written_components(*config_dir)) {
    return {ConfigPermission::kNoDelete};
  }
  if (path.extension() == ".toml" && path.stem().string() == common::to_string(loader.get_id())) return {0};
  return {ConfigPermission::kNoDelete};
}

velmora::Result<std::string, common::Error> read_config_file_text(const std::string& path) {
  const auto failed = [&](std::string reason) {
    return velmora::err(common::Error::from_source(SystemError{std::move(reason)})
                            .context_formatted("failed to read config file: " + path));
  };
  auto text = velmora::read_whole_file(path);
  if (!text) return failed(std::strerror(text.error()));
  if (!velmora::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
  return std::move(*text);
}

velmora::Result<std::string, std::string> read_standard_input_text() {
  auto text = velmora::read_to_end(STDIN_FILENO);
  if (!text) return velmora::err(std::string(std::strerror(text.error())));
  if (!velmora::is_valid_utf8(*text)) return velmora::err(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::vector<std::string> config_warnings(std::string_view source, std::string_view text,
                                         const config::TomlConfigLoader& loader,
                                         const std::optional<std::string>& unexpanded) {
  std::vector<config::LoadNote> notes = loader.load_notes();
  if (unexpanded) {
    for (std::size_t line : config::secret_lines_holding(text, "$")) {
      notes.push_back(config::LoadNote{
          line, "a secret is taken literally, its environment references not expanded (" + *unexpanded + ")"});
    }
    std::stable_sort(notes.begin(), notes.end(),
                     [](const config::LoadNote& a, const config::LoadNote& b) { return a.line < b.line; });
  }
  std::vector<std::string> warnings;
  for (const config::LoadNote& note : notes) {
    std::string where(source);
    if (note.line != 0) where += " line " + std::to_string(note.line);
    warnings.push_back(where + ": " + note.text);
  }
  return warnings;
}

velmora::Result<LoadedConfig, common::Error> load_config_source(const std::string& path,
                                                                const std::optional<std::filesystem::path>& config_dir,
                                                                bool disable_env_parsing) {
  using launcher::ConfigPermission;
  if (path == "-") {
    auto text = read_standard_input_text();
    if (!text) {
      return velmora::err(common::Error::from_source(SystemError{text.error()}).context("failed to read config from stdin"));
    }
    VELMORA_TRY(auto loader, config::TomlConfigLoader::new_from_str(*text));
    for (const std::string& warning : config_warnings("stdin", *text, *loader, std::nullopt)) {
      VELMORA_LOG_WARN(kConfigTarget, "{}", warning);
    }
    return LoadedConfig{loader, {std::nullopt, {ConfigPermission::kReadOnly | ConfigPermission::kNoDelete}}};
  }
  VELMORA_TRY(std::string text, read_config_file_text(path));
  bool used_variables = false;
  std::optional<std::string> unexpanded;
  if (disable_env_parsing) {
    VELMORA_LOG_INFO("tarnwick::common::config", "Environment variable parsing is disabled for config file: {}", path);
  } else if (auto expanded = expand_environment_variables(text)) {
    text = std::move(expanded->text);
    used_variables = expanded->used_variables;
  } else {
    VELMORA_LOG_WARN("tarnwick::common::env_parser", "Failed to expand environment variables in config: {}",
                     expanded.error());
    unexpanded = expanded.error();
  }
  if (used_variables) {
    VELMORA_LOG_INFO("tarnwick::common::config", "Environment variables detected and expanded in config file: {}", path);
  }
  auto loader = config::TomlConfigLoader::new_from_str(text);
  if (!loader) return velmora::err(loader.error().context_formatted("failed to load config file: " + path));
  for (const std::string& warning : config_warnings(path, text, **loader, unexpanded)) {
    VELMORA_LOG_WARN(kConfigTarget, "{}", warning);
  }
  const auto permission = config_permission_for(path, **loader, config_dir, used_variables);
  return LoadedConfig{*loader, {std::filesystem::path(path), permission}};
}

std::string start_record(std::string_view path, const launcher::ConfigPermission& permission, std::string_view toml) {
  return "Starting tarnwick from config file " + std::string(path) + "(" + permission.text() +
         ") with config:\n############### TOML ###############\n" + config::mask_secret_values(toml) +
         "\n-----------------------------------\n";
}

}  // namespace tarnwick::core
