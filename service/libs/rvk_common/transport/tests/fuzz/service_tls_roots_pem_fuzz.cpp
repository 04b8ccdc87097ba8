// The system's root bundle from any bytes (a damaged, cut or foreign file where the bundle should be): reading it
// ends, reports no loading error for a file that can be read, and yields no more certificates than the text
// has PEM blocks.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "service/transport/verifier.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

// One bundle file for the whole run, named by SSL_CERT_FILE as the system's roots are.
const std::string& bundle_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string made = std::string(dir && *dir ? dir : "/tmp") + "/velmora-roots-fuzz-" + std::to_string(::getpid());
    ::setenv("SSL_CERT_FILE", made.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return made;
  }();
  return path;
}

std::size_t blocks_in(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("-----BEGIN"); at != std::string_view::npos; at = text.find("-----BEGIN", at + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = bundle_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto roots = service::transport::probe_system_roots();
  ::unlink(path.c_str());
  VELMORA_FUZZ_CHECK(roots.errors.empty());
  VELMORA_FUZZ_CHECK(roots.certificates <= blocks_in(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
