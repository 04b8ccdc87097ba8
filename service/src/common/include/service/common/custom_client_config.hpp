#pragma once
// The signed custom client configuration ("custom.txt" in the bundle's Resources folder): it renames the
// application and fills the default, override, built-in and preset settings maps.
//
// The file is read before the process has a logger, so the functions here return their error lines instead of
// logging them; the entry logs them once the logger runs. Runs on the main thread before any other thread starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::common {

// The verification key of this build (standard Base64 of a 32-byte Ed25519 public key), a build setting compiled
// into the executable (custom_client_key.cpp), so that a test build can carry a key of its own.
std::string_view custom_client_verification_key();

// "<directory of the executable>/../Resources/custom.txt", not normalised; none when the directory is unknown.
std::optional<std::filesystem::path> custom_client_config_path(const std::filesystem::path& executable);

// Reads the file when it is a regular file and applies it; a missing file is no error. Returns the error lines.
std::vector<std::string> load_custom_client_config(const std::filesystem::path& executable,
                                                   std::string_view verification_key);

// Applies the trimmed content of the file with the build's verification key (tests pass their own). A file that
// fails to decode, verify or parse changes nothing and returns its one error line; a refused "app-name" returns
// its line while the rest of the file applies.
std::vector<std::string> apply_custom_client_config(std::string_view text, std::string_view verification_key);

// Whether a name may become the application name: it enters directory, socket and plist names and the daemon's
// shell command line, so only 1-64 ASCII letters, digits, "-", "_" and "." are taken, not beginning with ".".
bool is_acceptable_app_name(std::string_view name);

}  // namespace service::common
