#include "service/updater/version_check.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "service/common/tls_cache.hpp"
#include "service/config/fingerprint.hpp"
#include "service/rvks_http/tls_fallback.hpp"
#include "velmora/base/read_whole.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/paths/platform_paths.hpp"

namespace service::updater {

namespace {

std::mutex update_url_mutex;
std::string update_url;  // guarded by update_url_mutex

// The fingerprint's digest, computed once per process for these parts.
velmora::Bytes device_fingerprint() {
  static std::mutex mutex;
  static std::map<std::string, velmora::Bytes> cache;  // guarded by mutex
  const std::vector<std::string> parts{"eol", "endianness", "brand", "speed_max", "cores", "physical_cores",
                                       "mem_total", "platform", "arch", "id", "addr"};
  std::string key;
  for (const auto& part : parts) key += part;
  std::lock_guard lock(mutex);
  auto found = cache.find(key);
  if (found == cache.end()) found = cache.emplace(key, config::hash_fingerprint_parts(parts)).first;
  return found->second;
}

std::string os_version() {
  const auto path = velmora::paths::PlatformPaths::current()->resolve("/etc/os-release");
  auto text = velmora::read_whole_file(path.string());
  return text ? os_version_from_os_release(*text) : std::string();
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Release hosts commonly answer a download with a redirect to their storage. The allowlist pins the first URL; where
// the bytes then come from does not matter, because the signature and the digest decide whether they are taken. Only
// https hops, and few of them, so that a loop or a downgrade fails the download.
void follow_release_redirects(velmora::http::Request& request) {
  request.max_redirects = kMaxReleaseRedirects;
  request.redirect_protocols = "https";
}

// A small side file of the release, refused beyond its limit or outside 2xx.
velmora::Result<std::string, std::string> fetch_side_file(const rvks_http::HttpClient& client, const std::string& url) {
  velmora::http::Request request;
  request.url = url;
  request.protocols = "https";
  request.max_body = kMaxReleaseSideFile;
  follow_release_redirects(request);
  auto response = rvks_http::send(client, std::move(request));
  if (!response) return velmora::err("[root-update] Failed to download " + url + ": " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    return velmora::err("[root-update] Failed to download: " + std::to_string(response->status));
  }
  return std::move(response->body);
}

velmora::Result<std::filesystem::path, std::string> fetch_verified(const rvks_http::HttpClient& client,
                                                                   const AllowedDownload& image,
                                                                   const UpdaterSettings& settings,
                                                                   const std::filesystem::path& directory) {
  VELMORA_TRY(std::string signature, fetch_side_file(client, image.url + ".sha256.sig"));
  VELMORA_TRY(std::string manifest, fetch_side_file(client, image.url + ".sha256"));
  // Signature and name are checked before the image is fetched; the digest once it is here.
  const std::vector<std::uint8_t> signature_bytes(signature.begin(), signature.end());
  auto early = verify_release_manifest(manifest, signature_bytes, settings.release_key, image.file_name);
  if (!early) return velmora::err("[root-update] " + early.error());

  FdCloser dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return velmora::err("[root-update] download directory: " + std::string(std::strerror(errno)));
  FdCloser file{::openat(dir.fd, image.file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (file.fd < 0) return velmora::err("[root-update] " + image.file_name + ": " + std::string(std::strerror(errno)));

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return velmora::err(std::string("[root-update] SHA-256 is unavailable"));
  }
  std::uint64_t received = 0;
  std::string write_error;
  bool too_large = false;
  velmora::http::Request request;
  request.url = image.url;
  request.protocols = "https";
  request.stall_timeout = std::chrono::seconds(30);
  request.stall_bytes_per_second = 1024;
  follow_release_redirects(request);
  request.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > settings.max_image_bytes) {
      too_large = true;
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = std::strerror(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // The image may take longer than the client's per-request limit: its stall limit and size bound it instead.
  rvks_http::HttpClient image_client = client;
  image_client.timeout.reset();
  auto response = rvks_http::send(image_client, std::move(request));
  if (too_large) return velmora::err("[root-update] release image exceeds " + std::to_string(settings.max_image_bytes) + " bytes");
  if (!write_error.empty()) return velmora::err("[root-update] " + image.file_name + ": " + write_error);
  if (!response) {
    if (response.error().status != 0 && (response.error().status < 200 || response.error().status > 299)) {
      return velmora::err("[root-update] Failed to download: " + std::to_string(response.error().status));
    }
    return velmora::err("[root-update] Failed to download " + image.url + ": " + response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    return velmora::err("[root-update] Failed to download: " + std::to_string(response->status));
  }
  // No fsync: the file is read back only by this cycle's installer, from the same page cache, and a crash in between
  // leaves a stale directory for the sweep.
  if (::close(std::exchange(file.fd, -1)) != 0) {
    return velmora::err("[root-update] " + image.file_name + ": " + std::string(std::strerror(errno)));
  }
  std::vector<std::uint8_t> sha(32);
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sha.data(), &length);
  auto verified = verify_release(manifest, signature_bytes, settings.release_key, image.file_name, sha);
  if (!verified) return velmora::err("[root-update] " + verified.error());
  return directory / image.file_name;
}

}  // namespace

std::string software_update_url() {
  std::lock_guard lock(update_url_mutex);
  return update_url;
}

boost::asio::awaitable<velmora::Result<void, std::string>> check_software_update(UpdaterSettings settings) {
  const std::string endpoint = version_endpoint(settings);
  const std::string body = version_check_request_body(os_version(), device_fingerprint());
  const std::string tls_url = rvks_http::tls_lookup_url(endpoint);
  const auto cached = common::tls_cache_get_type(tls_url);
  const auto backend = cached.value_or(common::TlsType::BuiltinTls);
  auto post = [&](common::TlsType type) {
    velmora::http::Request request;
    request.url = endpoint;
    request.method = "POST";
    request.headers = {"Content-Type: application/json"};
    request.body = body;
    return rvks_http::send_async(rvks_http::create_http_client_async(type, false), std::move(request));
  };
  auto response = co_await post(backend);
  common::TlsType answered = backend;
  if (!response && !cached && response.error().connection_failure) {
    answered = common::TlsType::NativeTls;
    response = co_await post(answered);
  }
  if (!response) co_return velmora::err(response.error().message);
  common::tls_cache_upsert(tls_url, answered, false);
  VELMORA_CO_TRY(std::string url, parse_version_response(velmora::to_utf8_lossy(response->body)));
  std::lock_guard lock(update_url_mutex);
  update_url = is_newer_release(url) ? url : std::string();
  co_return velmora::Result<void, std::string>{};
}

velmora::Result<std::filesystem::path, std::string> download_release(const rvks_http::HttpClient& client,
                                                                     const AllowedDownload& image,
                                                                     const UpdaterSettings& settings,
                                                                     const std::filesystem::path& directory) {
  auto fetched = fetch_verified(client, image, settings, directory);
  if (!fetched) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return fetched;
}

}  // namespace service::updater
