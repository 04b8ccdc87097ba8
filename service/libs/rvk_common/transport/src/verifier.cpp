#include "service/transport/verifier.hpp"

#include <dirent.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "builtin_anchors.hpp"
#include "verifier_internal.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace service::transport {

namespace {

constexpr std::string_view kLogModule = "rvk_common::verifier";

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Every certificate in a PEM text; blocks that are no certificate, or do not parse, are skipped.
std::vector<X509Ptr> certificates_of_pem(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!certificate) {
      const unsigned long error = ERR_peek_last_error();
      // Running out of certificates ends the text; a damaged block is skipped and reading goes on.
      if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || BIO_eof(bio.get())) break;
      ERR_clear_error();
      continue;
    }
    out.emplace_back(certificate);
  }
  ERR_clear_error();
  return out;
}

std::string errno_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

struct LoadedRoots {
  std::vector<X509Ptr> certificates;
  std::vector<std::string> errors;
};

void load_pem_file(const std::string& path, LoadedRoots& into) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    const int code = errno;
    ERR_clear_error();
    into.errors.push_back("could not load PEM file " + velmora::quote_debug(path) + ": " + errno_text(code));
    return;
  }
  std::string text;
  char chunk[8192];
  int n;
  errno = 0;
  while ((n = BIO_read(bio.get(), chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
  if (n < 0) {
    // A file that opens but cannot be read (a directory in its place, an I/O error) is a loading error too; the
    // certificates read before the failure are still used.
    const int code = errno;
    ERR_clear_error();
    into.errors.push_back("could not load PEM file " + velmora::quote_debug(path) + ": " + errno_text(code));
  }
  for (auto& certificate : certificates_of_pem(text)) into.certificates.push_back(std::move(certificate));
}

void load_pem_dir(const std::string& path, LoadedRoots& into) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    into.errors.push_back("could not read certificate directory " + velmora::quote_debug(path) + ": " +
                          errno_text(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // A directory inside the certificate directory holds no certificate and is passed over, as before.
    std::error_code ec;
    if (std::filesystem::is_directory(path + "/" + name, ec)) continue;
    load_pem_file(path + "/" + name, into);
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR name where the system's roots are, as for OpenSSL itself.
LoadedRoots load_system_roots() {
  LoadedRoots roots;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (file || dirs) {
    if (file) load_pem_file(file, roots);
    if (dirs) {
      std::string_view list = dirs;
      while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string one(list.substr(0, colon));
        if (!one.empty()) load_pem_dir(one, roots);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
      }
    }
    return roots;
  }
  const std::string default_file = X509_get_default_cert_file();
  if (::access(default_file.c_str(), R_OK) == 0) {
    load_pem_file(default_file, roots);
  } else {
    load_pem_dir(X509_get_default_cert_dir(), roots);
  }
  return roots;
}

struct Anchors {
  std::mutex mutex;  // guards certificates
  std::optional<std::vector<X509Ptr>> certificates;  // parsed on first use
  std::optional<std::vector<std::string>> replacement;
};

Anchors& anchors() {
  static Anchors a;
  return a;
}

}  // namespace

std::string_view builtin_anchor_version() { return detail::kBuiltinAnchorVersion; }
std::size_t builtin_anchor_count() { return detail::kBuiltinAnchors.size(); }

void set_builtin_anchors_for_testing(std::optional<std::vector<std::string>> pems) {
  Anchors& a = anchors();
  std::lock_guard lock(a.mutex);
  a.replacement = std::move(pems);
  a.certificates.reset();
}

SystemRoots probe_system_roots() {
  LoadedRoots loaded = load_system_roots();
  return SystemRoots{loaded.certificates.size(), std::move(loaded.errors)};
}

namespace detail {

velmora::Result<X509_STORE*, IoError> build_root_store() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return velmora::err(io_error(IoErrorKind::Other, "could not create a certificate store"));
  {
    Anchors& a = anchors();
    std::lock_guard lock(a.mutex);
    if (!a.certificates) {
      a.certificates.emplace();
      if (a.replacement) {
        for (const auto& pem : *a.replacement)
          for (auto& certificate : certificates_of_pem(pem)) a.certificates->push_back(std::move(certificate));
      } else {
        for (std::string_view pem : kBuiltinAnchors)
          for (auto& certificate : certificates_of_pem(pem)) a.certificates->push_back(std::move(certificate));
      }
    }
    for (const auto& certificate : *a.certificates) X509_STORE_add_cert(store, certificate.get());
  }
  LoadedRoots system = load_system_roots();
  if (!system.errors.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < system.errors.size(); ++i) list += (i ? ", " : "") + system.errors[i];
    list += "]";
    VELMORA_LOG_WARN(kLogModule, "native root CA certificate loading errors: {}", list);
  }
  for (const auto& certificate : system.certificates) X509_STORE_add_cert(store, certificate.get());
  ERR_clear_error();
  return store;
}

void install_no_verifier(SSL_CTX* context) {
  std::string list;
  for (std::string_view scheme : kNoVerifierSignatureSchemes) {
    if (!list.empty()) list += ':';
    list += scheme;
  }
  SSL_CTX_set_security_level(context, 0);
  // What SSL_CTX_set1_sigalgs_list expands to, without the macro's cast away from const.
  SSL_CTX_ctrl(context, SSL_CTRL_SET_SIGALGS_LIST, 0, list.data());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
}

}  // namespace detail

}  // namespace service::transport
