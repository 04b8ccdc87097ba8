#pragma once

// A small command-line parser: options described as data, parsed into matches, with environment fallbacks, help
// and version screens and usage errors. The node's command (cli.hpp) is its one user.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace tarnwick::core {

// How many values one occurrence of an option takes.
enum class Arity {
  Flag,           // none; an occurrence means "true"
  OptionalValue,  // none ("true") or one
  One,
  ZeroOrMore,     // every following word up to the next option
  OneOrMore,
};

// The reason a value is refused, or nothing when it is accepted.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct OptionSpec {
  std::string id;          // the record field the option fills
  char short_name = 0;     // 0: none
  std::string long_name;   // without the two dashes
  std::string value_name;  // shown in angle brackets
  Arity arity = Arity::One;
  bool repeatable = false;    // lists; every other option may occur once
  bool split_commas = false;  // each value is cut at every ","
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;  // read when the command was built
  bool secret = false;                   // help never shows the twin's value; argv copies are blanked
  bool any_bytes = false;                // paths: a value need not be UTF-8 text
  std::string help;
  std::vector<std::string> possible_values;  // shown in help; the check enforces them
  std::optional<std::string> default_value;
  ValueCheck check;
};

struct Command {
  std::string name;
  std::string version;
  std::string about;
  std::vector<OptionSpec> options;
};

struct Match {
  std::vector<std::string> values;  // after comma splitting, in command-line order
  bool from_command_line = false;
};

// Where a value of a secret option stands in the argument vector: argument `index`, from byte `offset` on.
struct ArgumentSpan {
  std::size_t index = 0;
  std::size_t offset = 0;
};

struct Matches {
  std::map<std::string, Match, std::less<>> by_id;  // only options that got a value
  std::vector<ArgumentSpan> secret_values;

  const Match* find(std::string_view id) const;
};

// Help, version or a usage error: what to print where and the exit status.
struct ParseExit {
  int status = 0;
  std::string standard_output;
  std::string standard_error;
};

// `arguments` includes the program path first.
velmora::Result<Matches, ParseExit> parse_command_line(const Command& command,
                                                       std::span<const std::string> arguments);

// The program name that usage lines show: the last path component of the program path when it is UTF-8 text,
// else the command name.
std::string program_name_of(const Command& command, std::string_view program_path);

std::string render_help(const Command& command, std::string_view program_name);
std::string render_version(const Command& command);

// Overwrites the bytes of every secret value in place, so that the process's visible arguments no longer hold it.
void blank_secret_arguments(const Matches& matches, int argc, char** argv);

}  // namespace tarnwick::core
