#pragma once

// Shell completion scripts for a command: its options, with the fixed choices of those that have them.

#include <string>

#include "tarnwick/core/command_line.hpp"
#include "tarnwick/core/option_kinds.hpp"

namespace tarnwick::core {

std::string completion_script(const Command& command, CompletionShell shell);

}  // namespace tarnwick::core
