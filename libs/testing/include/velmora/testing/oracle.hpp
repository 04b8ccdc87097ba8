#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/testing/process.hpp"

namespace velmora::testing {

using OracleResult = ProcessResult;

// Folders a test was registered with (set by velmora_gtest in the test's environment); throw TestSetupError
// when the variable is missing.
std::filesystem::path source_dir();     // repository root
std::filesystem::path bin_dir();        // where the programs and shared libraries are built
std::filesystem::path component_dir();  // source folder of the component whose CMakeLists declared the test

// Debian's interpreters: the python3 that sees the python3-* packages, and Node.js.
std::string debian_python();
std::string node_program();

// Runs an oracle script: `script` is relative to <component>/tests/oracles/ (or absolute). ".py" runs with Debian's
// python3, ".js"/".mjs" with node. A missing script or interpreter throws TestSetupError.
OracleResult run_oracle(const std::string& script, const std::vector<std::string>& args = {},
                        const std::string& stdin_text = {}, const ProcessOptions& options = {});

// Runs a short inline Python program with Debian's python3 (`python3 -c code args...`).
OracleResult run_python(const std::string& code, const std::vector<std::string>& args = {},
                        const std::string& stdin_text = {});

}  // namespace velmora::testing
