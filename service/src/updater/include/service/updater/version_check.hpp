#pragma once
// Asking the version endpoint for the newest release, and the download of a release image with its signed digest
// manifest into a private directory.
//
// Threads: check_software_update runs on the caller's task (the scheduler's own single-threaded one); the download
// blocks its thread. software_update_url may be read from any thread.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/rvks_http/http_client.hpp"
#include "service/updater/release_check.hpp"
#include "velmora/base/result.hpp"

namespace service::updater {

// The release page of the last answer when it was newer than this program, "" otherwise.
std::string software_update_url();

// One version check: POST to the endpoint with the cached TLS backend (built-in when none; once more with the
// native one after a connection failure when none was cached), certificates always checked. The answer's status
// is not looked at: an error page fails only as JSON.
boost::asio::awaitable<velmora::Result<void, std::string>> check_software_update(UpdaterSettings settings);

// Fetches "<image>.sha256.sig" and "<image>.sha256" (each at most 4 KiB) and checks the signature and the named
// file before the image; then the image (at most settings.max_image_bytes, ended when slower than 1 KiB/s for
// 30 s) into `directory` as a new file named by its URL's last segment, opened beside the directory's descriptor
// without following links, and its SHA-256 against the manifest. On any failure the directory is removed.
velmora::Result<std::filesystem::path, std::string> download_release(const rvks_http::HttpClient& client,
                                                                     const AllowedDownload& image,
                                                                     const UpdaterSettings& settings,
                                                                     const std::filesystem::path& directory);

}  // namespace service::updater
