#include "tarnwick/core/completions.hpp"

#include <string_view>
#include <vector>

namespace tarnwick::core {
namespace {

// The help and version flags are the parser's own; the scripts offer them last, as the help screen does.
struct Entry {
  char short_name = 0;
  std::string long_name;
  std::string description;  // the first line of the help text
  bool takes_value = false;
  bool value_optional = false;
  bool repeatable = false;
  bool is_path = false;
  std::vector<std::string> choices;
};

bool is_path_option(std::string_view id) {
  return id == "config_file" || id == "config_dir" || id == "credential_file" || id == "file_log_dir";
}

std::vector<Entry> entries_of(const Command& command) {
  std::vector<Entry> entries;
  for (const OptionSpec& option : command.options) {
    Entry entry;
    entry.short_name = option.short_name;
    entry.long_name = option.long_name;
    const std::string_view help = option.help;
    entry.description = std::string(help.substr(0, help.find('\n')));
    entry.takes_value = option.arity != Arity::Flag;
    entry.value_optional = option.arity == Arity::OptionalValue || option.arity == Arity::ZeroOrMore;
    entry.repeatable = option.repeatable;
    entry.is_path = is_path_option(option.id);
    entry.choices = option.possible_values;
    entries.push_back(std::move(entry));
  }
  entries.push_back({'h', "help", "Print help", false, false, false, false, {}});
  entries.push_back({'V', "version", "Print version", false, false, false, false, {}});
  return entries;
}

std::string joined(const std::vector<std::string>& words, std::string_view between = " ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += between;
    out += words[i];
  }
  return out;
}

// Single-quoted literals: bash and zsh close, escape and reopen; fish escapes; PowerShell and elvish double.
std::string posix_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string doubled_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string function_name(const Command& command) {
  std::string name = "_" + command.name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string bash_script(const Command& command, const std::vector<Entry>& entries) {
  std::vector<std::string> words;
  for (const Entry& e : entries) {
    if (e.short_name != 0) words.push_back(std::string("-") + e.short_name);
    words.push_back("--" + e.long_name);
  }
  const std::string fn = function_name(command);
  std::string out = fn + "() {\n"
                         "    local cur prev\n"
                         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                         "    prev=\"\"\n"
                         "    if [[ ${COMP_CWORD} -gt 0 ]]; then\n"
                         "        prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                         "    fi\n"
                         "    local opts=" + posix_quoted(joined(words)) + "\n"
                         "    case \"${prev}\" in\n";
  for (const Entry& e : entries) {
    // An option whose value may be left out is as often followed by another option: those fall through.
    if (!e.takes_value || (e.value_optional && e.choices.empty())) continue;
    std::string pattern = "--" + e.long_name;
    if (e.short_name != 0) pattern += std::string("|-") + e.short_name;
    out += "        " + pattern + ")\n";
    if (!e.choices.empty()) {
      std::string offered = joined(e.choices);
      if (e.value_optional) offered += " ${opts}";
      out += "            COMPREPLY=($(compgen -W \"" + offered + "\" -- \"${cur}\"))\n";
    } else if (e.is_path) {
      out += "            COMPREPLY=($(compgen -f -- \"${cur}\"))\n";
    } else {
      out += "            COMPREPLY=()\n";
    }
    out += "            return 0\n            ;;\n";
  }
  out += "    esac\n"
         "    COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n"
         "    return 0\n"
         "}\n\n"
         "complete -F " + fn + " -o bashdefault -o default " + command.name + "\n";
  return out;
}

std::string zsh_described(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_script(const Command& command, const std::vector<Entry>& entries) {
  const std::string fn = "_" + command.name;
  std::string out = "#compdef " + command.name + "\n\n" + fn + "() {\n    _arguments -s -S \\\n";
  for (const Entry& e : entries) {
    const bool exclusive = e.long_name == "help" || e.long_name == "version";
    std::string names;
    std::string prefix = exclusive ? "'(- *)'" : (e.repeatable ? "'*'" : "");
    const std::string suffix = e.takes_value ? "=" : "";
    if (e.short_name != 0) {
      const std::string short_suffix = e.takes_value ? "+" : "";
      names = prefix + "{-" + std::string(1, e.short_name) + short_suffix + ",--" + e.long_name + suffix + "}";
    } else {
      names = prefix + "--" + e.long_name + suffix;
    }
    std::string spec = "[" + zsh_described(e.description) + "]";
    if (e.takes_value) {
      std::string action;
      if (!e.choices.empty()) {
        action = "(" + joined(e.choices) + ")";
      } else if (e.is_path) {
        action = "_files";
      }
      spec += std::string(e.value_optional ? "::" : ":") + "value:" + action;
    }
    out += "        " + names + posix_quoted(spec) + " \\\n";
  }
  out += "        && return 0\n}\n\n"
         "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n"
         "    " + fn + " \"$@\"\n"
         "else\n"
         "    compdef " + fn + " " + command.name + "\n"
         "fi\n";
  return out;
}

std::string fish_script(const Command& command, const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    out += "complete -c " + command.name;
    if (e.short_name != 0) out += std::string(" -s ") + e.short_name;
    out += " -l " + e.long_name + " -d " + fish_quoted(e.description);
    if (e.takes_value) {
      if (!e.choices.empty()) {
        out += " -r -f -a " + fish_quoted(joined(e.choices));
      } else if (e.is_path) {
        out += " -r -F";
      } else {
        out += " -r";
      }
    }
    out += "\n";
  }
  return out;
}

std::string elvish_script(const Command& command, const std::vector<Entry>& entries) {
  std::string out = "set edit:completion:arg-completer[" + command.name + "] = {|@words|\n"
                    "    var prev = ''\n"
                    "    if (> (count $words) 2) {\n"
                    "        set prev = $words[-2]\n"
                    "    }\n"
                    "    var offered = $false\n";
  for (const Entry& e : entries) {
    if (e.choices.empty() || !e.takes_value) continue;
    out += "    if (eq $prev '--" + e.long_name + "') {\n";
    for (const std::string& choice : e.choices) out += "        put " + doubled_quoted(choice) + "\n";
    out += "        set offered = $true\n    }\n";
  }
  out += "    if (not $offered) {\n";
  for (const Entry& e : entries) {
    auto candidate = [&](const std::string& flag) {
      out += "        edit:complex-candidate " + doubled_quoted(flag) + " &display=" +
             doubled_quoted(flag + " (" + e.description + ")") + "\n";
    };
    if (e.short_name != 0) candidate(std::string("-") + e.short_name);
    candidate("--" + e.long_name);
  }
  out += "    }\n}\n";
  return out;
}

std::string powershell_script(const Command& command, const std::vector<Entry>& entries) {
  std::string out = "using namespace System.Management.Automation\n"
                    "using namespace System.Management.Automation.Language\n\n"
                    "Register-ArgumentCompleter -Native -CommandName " + doubled_quoted(command.name) +
                    " -ScriptBlock {\n"
                    "    param($wordToComplete, $commandAst, $cursorPosition)\n"
                    "    $completions = @(\n";
  for (const Entry& e : entries) {
    auto result = [&](const std::string& flag) {
      out += "        [CompletionResult]::new(" + doubled_quoted(flag) + ", " + doubled_quoted(flag) +
             ", [CompletionResultType]::ParameterName, " +
             doubled_quoted(e.description.empty() ? flag : e.description) + ")\n";
    };
    if (e.short_name != 0) result(std::string("-") + e.short_name);
    result("--" + e.long_name);
  }
  out += "    )\n"
         "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
         "        Sort-Object -Property ListItemText\n"
         "}\n";
  return out;
}

std::string nu_script(const Command& command, const std::vector<Entry>& entries) {
  std::string out = "module completions {\n\n";
  for (const Entry& e : entries) {
    if (e.choices.empty()) continue;
    out += "  def \"nu-complete " + command.name + " " + e.long_name + "\" [] {\n    [";
    for (const std::string& choice : e.choices) out += " \"" + choice + "\"";
    out += " ]\n  }\n\n";
  }
  out += "  # " + command.about + "\n  export extern " + command.name + " [\n";
  for (const Entry& e : entries) {
    std::string line = "    --" + e.long_name;
    if (e.short_name != 0) line += std::string("(-") + e.short_name + ")";
    if (e.takes_value) {
      line += e.is_path ? ": path" : ": string";
      if (!e.choices.empty()) line += "@\"nu-complete " + command.name + " " + e.long_name + "\"";
    }
    // A comment runs to the end of its line; the description is one line already.
    out += line + "  # " + e.description + "\n";
  }
  out += "  ]\n\n}\n\nexport use completions *\n";
  return out;
}

}  // namespace

std::string completion_script(const Command& command, CompletionShell shell) {
  const std::vector<Entry> entries = entries_of(command);
  switch (shell) {
    case CompletionShell::Bash:
      return bash_script(command, entries);
    case CompletionShell::Elvish:
      return elvish_script(command, entries);
    case CompletionShell::Fish:
      return fish_script(command, entries);
    case CompletionShell::Powershell:
      return powershell_script(command, entries);
    case CompletionShell::Zsh:
      return zsh_script(command, entries);
    case CompletionShell::Nu:
      return nu_script(command, entries);
  }
  return {};
}

}  // namespace tarnwick::core
