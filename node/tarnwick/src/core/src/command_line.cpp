#include "tarnwick/core/command_line.hpp"

#include <cstring>
#include <utility>

#include "velmora/base/utf8.hpp"

namespace tarnwick::core {
namespace {

constexpr int kUsageStatus = 2;

bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// "--config-file <CONFIG_FILE>", "--dhcp [<DHCP>]", "--daemon": how errors and help name an option.
std::string display_name(const OptionSpec& option) {
  std::string shown = "--" + option.long_name;
  switch (option.arity) {
    case Arity::Flag:
      break;
    case Arity::OptionalValue:
      shown += " [<" + option.value_name + ">]";
      break;
    case Arity::One:
      shown += " <" + option.value_name + ">";
      break;
    case Arity::ZeroOrMore:
      shown += " [<" + option.value_name + ">...]";
      break;
    case Arity::OneOrMore:
      shown += " <" + option.value_name + ">...";
      break;
  }
  return shown;
}

class Parser {
 public:
  Parser(const Command& command, std::span<const std::string> arguments)
      : command_(command), arguments_(arguments) {
    program_ = program_name_of(command, arguments.empty() ? std::string_view() : arguments[0]);
  }

  velmora::Result<Matches, ParseExit> run() {
    std::map<std::string, int, std::less<>> occurrences;
    std::size_t i = 1;
    while (i < arguments_.size()) {
      const std::string& word = arguments_[i];
      if (word == "--") {
        if (i + 1 < arguments_.size()) return usage("unexpected argument '" + arguments_[i + 1] + "' found");
        break;
      }
      if (word == "--help" || word == "-h") return velmora::err(ParseExit{0, render_help(command_, program_), {}});
      if (word == "--version" || word == "-V") return velmora::err(ParseExit{0, render_version(command_), {}});
      if (!looks_like_option(word)) return usage("unexpected argument '" + word + "' found");

      const OptionSpec* option = nullptr;
      std::optional<std::string_view> attached;
      std::size_t attached_offset = 0;
      if (word.starts_with("--")) {
        const std::string_view body = std::string_view(word).substr(2);
        const std::size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        if (eq != std::string_view::npos) {
          attached = body.substr(eq + 1);
          attached_offset = 2 + eq + 1;
        }
        if (name == "help" || name == "version") {
          return usage("unexpected value '" + std::string(*attached) + "' for '--" + std::string(name) +
                       "' found; no more were expected");
        }
        option = find_long(name);
        if (option == nullptr) return usage("unexpected argument '--" + std::string(name) + "' found");
      } else {
        option = find_short(word[1]);
        if (option == nullptr) return usage("unexpected argument '-" + std::string(1, word[1]) + "' found");
        if (word.size() > 2) {
          attached_offset = word[2] == '=' ? 3 : 2;
          attached = std::string_view(word).substr(attached_offset);
        }
      }

      if (++occurrences[option->id] > 1 && !option->repeatable) {
        return usage("the argument '" + display_name(*option) + "' cannot be used multiple times");
      }

      std::vector<ArgumentSpan> spans;
      std::vector<std::string> raw;
      ++i;
      if (attached) {
        if (option->arity == Arity::Flag) {
          return usage("unexpected value '" + std::string(*attached) + "' for '" + display_name(*option) +
                       "' found; no more were expected");
        }
        raw.emplace_back(*attached);
        spans.push_back({i - 1, attached_offset});
      }
      const bool takes_more = option->arity == Arity::ZeroOrMore || option->arity == Arity::OneOrMore;
      const bool wants_one = (option->arity == Arity::One || option->arity == Arity::OptionalValue) && !attached;
      if (takes_more || wants_one) {
        while (i < arguments_.size() && !looks_like_option(arguments_[i])) {
          raw.push_back(arguments_[i]);
          spans.push_back({i, 0});
          ++i;
          if (!takes_more) break;
        }
      }
      if (raw.empty()) {
        if (option->arity == Arity::Flag || option->arity == Arity::OptionalValue) {
          raw.emplace_back("true");
        } else if (option->arity != Arity::ZeroOrMore) {
          return usage("a value is required for '" + display_name(*option) + "' but none was supplied");
        }
      }

      Match& match = matches_.by_id[option->id];
      match.from_command_line = true;
      for (const std::string& value : raw) {
        if (auto failed = add_values(*option, value, match)) return velmora::err(std::move(*failed));
      }
      if (option->secret) {
        matches_.secret_values.insert(matches_.secret_values.end(), spans.begin(), spans.end());
      }
    }

    // Twins and defaults fill what the command line left out; a twin never adds to given values.
    for (const OptionSpec& option : command_.options) {
      if (matches_.by_id.contains(option.id)) continue;
      const std::optional<std::string>& from_env = option.env_value;
      if (from_env && !from_env->empty()) {
        Match& match = matches_.by_id[option.id];
        if (auto failed = add_values(option, *from_env, match)) return velmora::err(std::move(*failed));
      } else if (option.default_value) {
        matches_.by_id[option.id].values.push_back(*option.default_value);
      }
    }
    return std::move(matches_);
  }

 private:
  const OptionSpec* find_long(std::string_view name) const {
    for (const OptionSpec& option : command_.options) {
      if (option.long_name == name) return &option;
    }
    return nullptr;
  }
  const OptionSpec* find_short(char name) const {
    for (const OptionSpec& option : command_.options) {
      if (option.short_name != 0 && option.short_name == name) return &option;
    }
    return nullptr;
  }

  std::optional<ParseExit> add_values(const OptionSpec& option, std::string_view value, Match& match) {
    std::vector<std::string_view> pieces;
    if (option.split_commas) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = value.find(',', start);
        pieces.push_back(value.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      pieces.push_back(value);
    }
    for (std::string_view piece : pieces) {
      if (!option.any_bytes && !velmora::is_valid_utf8(piece)) {
        return usage_exit("invalid UTF-8 was detected in the value of '" + display_name(option) + "'");
      }
      if (option.check) {
        if (auto reason = option.check(piece)) {
          // A secret's refused value is not echoed back.
          const std::string shown = option.secret ? std::string("***") : std::string(piece);
          return usage_exit("invalid value '" + shown + "' for '" + display_name(option) + "': " + *reason);
        }
      }
      match.values.emplace_back(piece);
    }
    return std::nullopt;
  }

  ParseExit usage_exit(const std::string& message) const {
    return ParseExit{kUsageStatus, {},
                     "error: " + message + "\n\nUsage: " + program_ + " [OPTIONS]\n\nFor more information, try '--help'.\n"};
  }
  velmora::Result<Matches, ParseExit> usage(const std::string& message) const {
    return velmora::err(usage_exit(message));
  }

  const Command& command_;
  std::span<const std::string> arguments_;
  std::string program_;
  Matches matches_;
};

void append_indented(std::string& out, std::string_view text) {
  constexpr std::string_view kIndent = "          ";
  // A text that ends in a line break still shows as its lines; the final break adds no empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty()) out += kIndent;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

const Match* Matches::find(std::string_view id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &it->second;
}

velmora::Result<Matches, ParseExit> parse_command_line(const Command& command,
                                                       std::span<const std::string> arguments) {
  return Parser(command, arguments).run();
}

std::string program_name_of(const Command& command, std::string_view program_path) {
  const std::size_t slash = program_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  // A name that is not text (bytes that are no UTF-8) cannot stand in a usage line; the command's own name does.
  return last.empty() || !velmora::is_valid_utf8(last) ? command.name : std::string(last);
}

std::string render_help(const Command& command, std::string_view program_name) {
  std::string out = command.about + "\n\nUsage: " + std::string(program_name) + " [OPTIONS]\n\nOptions:\n";
  auto entry = [&out](std::string_view head, std::string_view body) {
    out += "  ";
    out += head;
    out += '\n';
    append_indented(out, body);
    out += '\n';
  };
  for (const OptionSpec& option : command.options) {
    std::string head = option.short_name != 0 ? std::string("-") + option.short_name + ", " : std::string("    ");
    head += display_name(option);
    std::string body = option.help;
    if (!body.empty() && !body.ends_with('\n')) body += '\n';
    std::string notes;
    if (!option.possible_values.empty()) {
      notes += "\n[possible values: ";
      for (std::size_t k = 0; k < option.possible_values.size(); ++k) {
        if (k != 0) notes += ", ";
        notes += option.possible_values[k];
      }
      notes += "]";
    }
    if (option.default_value) notes += "\n[default: " + *option.default_value + "]";
    if (option.env_name) {
      notes += "\n[env: " + *option.env_name;
      if (option.env_value && !option.secret) notes += "=" + *option.env_value;
      notes += "]";
    }
    entry(head, body + notes);
  }
  entry("-h, --help", "Print help");
  entry("-V, --version", "Print version");
  return out;
}

std::string render_version(const Command& command) { return command.name + " " + command.version + "\n"; }

void blank_secret_arguments(const Matches& matches, int argc, char** argv) {
  for (const ArgumentSpan& span : matches.secret_values) {
    if (span.index >= static_cast<std::size_t>(argc) || argv[span.index] == nullptr) continue;
    char* text = argv[span.index];
    const std::size_t length = std::strlen(text);
    for (std::size_t k = span.offset; k < length; ++k) text[k] = '*';
  }
}

}  // namespace tarnwick::core
