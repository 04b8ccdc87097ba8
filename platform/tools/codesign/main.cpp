// codesign: the stand-in of the system's code-signing tool, verification only:
//   codesign --verify [--deep] [--strict] [-v...] [-R=<requirement> | -R <requirement>] PATH...
// A folder is checked as an app bundle, a file as a disk image. Exit 0 when every path has a valid signature by
// a trusted key that meets the requirement, 1 when a signature is missing or invalid, 3 when a valid signature
// does not meet the requirement, 2 for a usage error. Nothing passes unchecked: there is no switch to skip a
// check, and with no trusted keys configured every check fails.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/signing/code_signature.hpp"
#include "velmora/base/mapped_file.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: codesign --verify [--deep] [--strict] [-R=requirement] path...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false;
  std::optional<std::string> requirement_text;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--verify" || argument == "-v" || argument == "--verbose") {
      verify = verify || argument == "--verify";
    } else if (argument == "--deep" || argument == "--strict" || argument.starts_with("--strict=")) {
      // Always in force: every file of a bundle is checked and nothing unlisted may be there.
    } else if (argument.starts_with("-R=")) {
      requirement_text = argument.substr(3);
    } else if (argument == "-R" && i + 1 < argc) {
      requirement_text = argv[++i];
    } else if (!argument.empty() && argument[0] == '-') {
      return usage();
    } else {
      paths.push_back(argument);
    }
  }
  if (!verify || paths.empty()) return usage();

  velmora::platform::signing::Requirement requirement;
  requirement.anchored = true;  // without a requirement the signer must still be trusted
  if (requirement_text) {
    auto parsed = velmora::platform::signing::parse_requirement(*requirement_text);
    if (!parsed) {
      std::fprintf(stderr, "codesign: %s\n", parsed.error().c_str());
      return 1;
    }
    requirement = *parsed;
  }
  auto anchors = velmora::platform::signing::anchors_from_environment();
  if (!anchors) {
    std::fprintf(stderr, "codesign: %s\n", anchors.error().c_str());
    return 1;
  }
  for (const std::string& path : paths) {
    std::error_code error;
    const bool bundle = std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
    velmora::Result<velmora::platform::signing::Signer, std::string> signer = velmora::err(std::string());
    if (bundle) {
      signer = velmora::platform::signing::verify_bundle(path);
    } else {
      auto image = velmora::MappedFile::open(path);
      if (!image) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), image.error().c_str());
        return 1;
      }
      signer = velmora::platform::signing::verify_image(image->text());
    }
    if (!signer) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), signer.error().c_str());
      return 1;
    }
    if (auto met = velmora::platform::signing::check_requirement(*signer, requirement, *anchors); !met) {
      std::fprintf(stderr, "%s: does not satisfy its designated Requirement: %s\n", path.c_str(),
                   met.error().c_str());
      return 3;
    }
  }
  return 0;
}
