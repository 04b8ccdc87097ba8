// spctl: the stand-in of the system's assessment of downloaded code:
//   spctl --assess [--type open|execute] [--context context:primary-signature] [-v...] PATH
// A path is accepted (exit 0) only when it carries a valid signature by a trusted key: a disk image for
// "--type open", an app bundle for "--type execute". Rejected: exit 3; usage error: exit 2. With no trusted keys
// configured nothing is accepted.

#include <cstdio>
#include <filesystem>
#include <string>

#include "velmora/platform/signing/code_signature.hpp"
#include "velmora/base/mapped_file.hpp"

int main(int argc, char** argv) {
  bool assess = false;
  std::string type = "execute";
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--assess" || argument == "-a") {
      assess = true;
    } else if ((argument == "--type" || argument == "-t") && i + 1 < argc) {
      type = argv[++i];
    } else if (argument == "--context" && i + 1 < argc) {
      if (std::string(argv[++i]) != "context:primary-signature") {
        std::fprintf(stderr, "spctl: unsupported context\n");
        return 2;
      }
    } else if (argument == "-v" || argument == "--verbose") {
    } else if (!argument.empty() && argument[0] != '-' && path.empty()) {
      path = argument;
    } else {
      std::fprintf(stderr, "usage: spctl --assess [--type open|execute] path\n");
      return 2;
    }
  }
  if (!assess || path.empty() || (type != "open" && type != "execute")) {
    std::fprintf(stderr, "usage: spctl --assess [--type open|execute] path\n");
    return 2;
  }
  auto anchors = velmora::platform::signing::anchors_from_environment();
  if (!anchors) {
    std::fprintf(stderr, "spctl: %s\n", anchors.error().c_str());
    return 3;
  }
  std::error_code error;
  const bool bundle = std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
  if (bundle != (type == "execute")) {
    std::fprintf(stderr, "%s: rejected (not of type %s)\n", path.c_str(), type.c_str());
    return 3;
  }
  velmora::Result<velmora::platform::signing::Signer, std::string> signer = velmora::err(std::string());
  if (bundle) {
    signer = velmora::platform::signing::verify_bundle(path);
  } else {
    auto image = velmora::MappedFile::open(path);
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), image.error().c_str());
      return 3;
    }
    signer = velmora::platform::signing::verify_image(image->text());
  }
  if (!signer || velmora::platform::signing::anchor_of(*signer, *anchors) == nullptr) {
    std::fprintf(stderr, "%s: rejected%s%s\n", path.c_str(), signer ? "" : ": ", signer ? "" : signer.error().c_str());
    return 3;
  }
  std::printf("%s: accepted\n", path.c_str());
  return 0;
}
