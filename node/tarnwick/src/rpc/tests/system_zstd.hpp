#pragma once
// Debian's shared libzstd, opened beside the node's libzstd (with TARNWICK_ZSTD_TABLE_COPIES a statically linked
// copy whose predefined sequence tables are copies made once): the plain library call that tests, the compression
// fuzz target and the compression benchmark hold the node's frames against, in the same process.

#include <dlfcn.h>
#include <zstd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::rpc::testing {

class SystemZstd {
 public:
  // The shared library, or nullptr with the reason in `why`.
  static std::unique_ptr<SystemZstd> open(std::string& why) {
    void* handle = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      why = std::string("cannot open Debian's libzstd.so.1: ") + dlerror();
      return nullptr;
    }
    std::unique_ptr<SystemZstd> lib(new SystemZstd(handle));
    if (!lib->bind(why)) return nullptr;
    return lib;
  }

  SystemZstd(const SystemZstd&) = delete;
  SystemZstd& operator=(const SystemZstd&) = delete;
  ~SystemZstd() {
    if (cctx_ != nullptr) free_cctx_(cctx_);
    if (dctx_ != nullptr) free_dctx_(dctx_);
    dlclose(handle_);
  }

  // The one-shot call with zstd's default level into a buffer of zstd's bound, one context reused; nullopt when
  // zstd fails.
  std::optional<std::string> compress(std::string_view data) {
    std::string out(bound_(data.size()), '\0');
    const std::size_t n = compress_cctx_(cctx_, out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
    if (is_error_(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  // The frame(s) decompressed into at most `capacity` bytes; nullopt when zstd refuses them.
  std::optional<std::string> decompress(std::string_view frame, std::size_t capacity) {
    std::string out(capacity, '\0');
    const std::size_t n = decompress_dctx_(dctx_, out.data(), out.size(), frame.data(), frame.size());
    if (is_error_(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  // The same one-shot calls, for a benchmark that times the library alone.
  std::size_t compress_into(std::string& out, std::string_view data) {
    return compress_cctx_(cctx_, out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  }
  std::size_t decompress_into(std::string& out, std::string_view frame) {
    return decompress_dctx_(dctx_, out.data(), out.size(), frame.data(), frame.size());
  }

 private:
  explicit SystemZstd(void* handle) : handle_(handle) {}

  static bool in_shared_libzstd(void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           std::string_view(info.dli_fname).find("libzstd.so") != std::string_view::npos;
  }
  // The library calls its own exported functions through its symbol table: were this program to export one of
  // them (from the static copy), the library's "plain" call would run into the copy it is held against.
  static bool exported_by_this_program(const char* name) {
    void* address = dlsym(RTLD_DEFAULT, name);
    return address != nullptr && !in_shared_libzstd(address);
  }

  template <typename F>
  bool symbol(const char* name, F& out, std::string& why) {
    void* address = dlsym(handle_, name);
    if (address == nullptr || !in_shared_libzstd(address)) {
      why = std::string("libzstd.so.1 gives no ") + name + " of its own";
      return false;
    }
    if (exported_by_this_program(name)) {
      why = std::string("this program exports ") + name + ", which the shared libzstd's own calls would reach";
      return false;
    }
    out = reinterpret_cast<F>(address);
    return true;
  }

  bool bind(std::string& why) {
    const bool bound = symbol("ZSTD_createCCtx", create_cctx_, why) && symbol("ZSTD_freeCCtx", free_cctx_, why) &&
                       symbol("ZSTD_createDCtx", create_dctx_, why) && symbol("ZSTD_freeDCtx", free_dctx_, why) &&
                       symbol("ZSTD_compressBound", bound_, why) && symbol("ZSTD_isError", is_error_, why) &&
                       symbol("ZSTD_compressCCtx", compress_cctx_, why) &&
                       symbol("ZSTD_decompressDCtx", decompress_dctx_, why);
    if (!bound) return false;
    for (const char* inner : {"ZSTD_compress_usingDict", "ZSTD_compress_advanced", "ZSTD_compressBegin_advanced",
                              "ZSTD_compressEnd", "ZSTD_compressContinue", "ZSTD_decompress_usingDict",
                              "ZSTD_decompressBegin_usingDict", "ZSTD_getFrameContentSize"}) {
      if (exported_by_this_program(inner)) {
        why = std::string("this program exports ") + inner + ", which the shared libzstd's own calls would reach";
        return false;
      }
    }
    cctx_ = create_cctx_();
    dctx_ = create_dctx_();
    if (cctx_ == nullptr || dctx_ == nullptr) {
      why = "the shared libzstd made no context";
      return false;
    }
    return true;
  }

  void* handle_;
  decltype(&ZSTD_createCCtx) create_cctx_ = nullptr;
  decltype(&ZSTD_freeCCtx) free_cctx_ = nullptr;
  decltype(&ZSTD_createDCtx) create_dctx_ = nullptr;
  decltype(&ZSTD_freeDCtx) free_dctx_ = nullptr;
  decltype(&ZSTD_compressBound) bound_ = nullptr;
  decltype(&ZSTD_isError) is_error_ = nullptr;
  decltype(&ZSTD_compressCCtx) compress_cctx_ = nullptr;
  decltype(&ZSTD_decompressDCtx) decompress_dctx_ = nullptr;
  ZSTD_CCtx* cctx_ = nullptr;
  ZSTD_DCtx* dctx_ = nullptr;
};

}  // namespace tarnwick::rpc::testing
