#include "parlane/test_backdoor_lookup.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace velmora::platform::parlane {

TestBackdoor find_test_backdoor() {
  TestBackdoor found;
#define PARLANE_TEST_BACKDOOR_FIND(name)                                          \
  found.name = reinterpret_cast<decltype(&::name)>(::dlsym(RTLD_DEFAULT, #name)); \
  if (found.name == nullptr) found.missing.emplace_back(#name);
  PARLANE_TEST_BACKDOOR_EXPORTS(PARLANE_TEST_BACKDOOR_FIND)
#undef PARLANE_TEST_BACKDOOR_FIND
  return found;
}

velmora::Result<void*, std::string> load_core_from(const std::filesystem::path& dir) {
  const std::string path = (dir / kCoreFileName).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return velmora::err("cannot load " + path + ": " + (why ? why : "unknown error"));
  }
  return handle;
}

velmora::Result<void*, std::string> load_core_for_bench() {
  if (const char* bin = std::getenv("VELMORA_BIN_DIR")) return load_core_from(bin);
  return load_core_from(std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin");
}

}  // namespace velmora::platform::parlane
