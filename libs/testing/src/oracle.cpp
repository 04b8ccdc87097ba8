/*
 * Runs Python and Node scripts as child processes for tests and returns what run_process
 * collected. Directories come from environment variables, the interpreter follows from the
 * script's extension, and the child's argv is interpreter, script, then the caller's arguments. A
 * missing variable, interpreter or script throws TestSetupError before anything is started, which
 * keeps a broken setup apart from a script that ran and failed.
 */
#include "velmora/testing/oracle.hpp"

#include <unistd.h>

#include <cstdlib>

#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {
namespace {

std::filesystem::path from_env(const char* name) {
  const char* value = std::getenv(name);
  // Set but empty counts as unset: an empty base would make the joined paths relative to the
  // working directory.
  if (value == nullptr || *value == '\0') {
    throw TestSetupError(std::string(name) + " is not set: run the test through ctest");
  }
  return value;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::filesystem::path source_dir() { return from_env("VELMORA_SOURCE_DIR"); }
std::filesystem::path bin_dir() { return from_env("VELMORA_BIN_DIR"); }
std::filesystem::path component_dir() { return from_env("VELMORA_COMPONENT_DIR"); }

std::string debian_python() {
  // Another python3 may come first on PATH; the Debian modules are only seen by this one.
  const std::string path = "/usr/bin/python3";
  if (!executable(path)) throw TestSetupError(path + " is missing: run scripts/install-deps.sh");
  return path;
}

std::string node_program() {
  for (const char* candidate : {"/usr/bin/node", "/usr/bin/nodejs"}) {
    if (executable(candidate)) return candidate;
  }
  throw TestSetupError("node is missing: run scripts/install-deps.sh");
}

OracleResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                        const std::string& stdin_text, const ProcessOptions& options) {
  std::filesystem::path path = script;
  // A relative "a.py" becomes tests/oracles/a.py under component_dir(); an absolute path is used
  // as given and needs no environment variable.
  if (path.is_relative()) path = component_dir() / "tests" / "oracles" / path;
  if (!std::filesystem::exists(path)) throw TestSetupError("oracle script not found: " + path.string());
  const std::string ext = path.extension().string();
  std::vector<std::string> argv;
  if (ext == ".py") {
    argv = {debian_python(), path.string()};
  } else if (ext == ".js" || ext == ".mjs") {
    argv = {node_program(), path.string()};
  } else {
    throw TestSetupError("no interpreter for oracle script " + path.string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions run = options;
  // The stdin_text argument replaces options.stdin_text in the copy; the other options pass
  // through unchanged.
  run.stdin_text = stdin_text;
  return run_process(argv, run);
}

OracleResult run_python(const std::string& code, const std::vector<std::string>& args, const std::string& stdin_text) {
  // Python sees args in sys.argv from index 1, as "-c" itself takes index 0.
  std::vector<std::string> argv = {debian_python(), "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions run;
  run.stdin_text = stdin_text;
  return run_process(argv, run);
}

}  // namespace velmora::testing
