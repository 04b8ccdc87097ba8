#include "tarnwick/core/node_entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/core/config_sources.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::core {

namespace {

struct ReadError {
  std::string text;
  std::string message() const { return text; }
};

void watch_parent_process(std::int32_t parent) {
  while (::getppid() == parent) {
    // A sleep cut short by a signal goes on for the rest of the second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::this_thread::sleep_until(until);
  }
  ::_exit(0);
}

}  // namespace

bool asks_transport_version(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kTransportProbe) != arguments.end();
}

velmora::Result<ParentPid, MalformedParentPid> parse_parent_pid(const char* value) {
  if (value == nullptr) return ParentPid{};
  const std::string_view text(value);
  if (!velmora::is_valid_utf8(text)) return ParentPid{};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return velmora::err(MalformedParentPid{});
  }
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size()) return velmora::err(MalformedParentPid{});
  return ParentPid{true, pid};
}

velmora::Result<void, std::string> start_parent_watch(std::int32_t parent) {
  try {
    std::thread(watch_parent_process, parent).detach();
    return {};
  } catch (const std::system_error& error) {
    return velmora::err(std::string(error.what()));
  }
}

velmora::Result<void, common::Error> check_config_files(const std::vector<std::string>& files,
                                                        bool disable_env_parsing,
                                                        const std::function<void(const std::string&)>& warn) {
  if (files.empty()) return velmora::err(common::Error::from_static("--config-file is required when using --check-config"));
  for (const std::string& file : files) {
    std::string text;
    std::string source;
    if (file == "-") {
      source = "stdin";
      auto read = read_standard_input_text();
      if (!read) return velmora::err(common::Error::from_source(ReadError{read.error()}).context("config source: stdin"));
      text = std::move(*read);
    } else {
      source = file;
      auto read = read_config_file_text(file);
      if (!read) return velmora::err(read.error().context_formatted("config source: " + file));
      text = std::move(*read);
    }
    auto loaded = config::TomlConfigLoader::new_from_str(text);
    if (!loaded) return velmora::err(loaded.error().context_formatted("config source: " + source));
    // The check itself reads the text as written; its warnings are those of a start, which expands a file's
    // environment references (standard input keeps them), so that a reference to a set variable is not taken for
    // a bad value here. When the expanded text does not load, the start fails on it; the warnings are then those of
    // the text as written.
    std::string started_text = text;
    std::shared_ptr<config::TomlConfigLoader> started = *loaded;
    std::optional<std::string> unexpanded;
    if (file != "-" && !disable_env_parsing) {
      auto expanded = expand_environment_variables(text);
      if (!expanded) {
        unexpanded = expanded.error();
      } else if (expanded->used_variables) {
        if (auto reloaded = config::TomlConfigLoader::new_from_str(expanded->text)) {
          started_text = std::move(expanded->text);
          started = *reloaded;
        }
      }
    }
    for (const std::string& warning : config_warnings(source, started_text, *started, unexpanded)) warn(warning);
  }
  return {};
}

}  // namespace tarnwick::core
