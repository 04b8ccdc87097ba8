// The updater's verified download of a 256 MiB image (signature, manifest, SHA-256 while writing) from
// `openssl s_server -WWW`, against `curl -s -o` followed by `sha256sum` of the same file from the same server
// (goal: at least 1.0 of its rate); and one API POST on the service's clients with a cached TLS backend against a
// bare libcurl POST to the same loopback HTTPS server (goal: at least 0.9 of its rate).
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "../../rvks_http/tests/api_server_fixture.hpp"
#include "service/common/tls_cache.hpp"
#include "service/rvks_http/tls_fallback.hpp"
#include "service/updater/version_check.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kImageBytes = std::uint64_t{256} << 20;
constexpr const char* kImage = "parlane-9.9.9-x86_64.dmg";

std::string must(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  velmora::testing::ProcessOptions options;
  options.working_dir = cwd;
  options.timeout = std::chrono::minutes(5);
  auto result = velmora::testing::run_process(argv, options);
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
    std::abort();
  }
  return result.out;
}

struct Fixture {
  velmora::testing::TempDir dir{"release-download-bench"};
  fs::path certs;
  service::updater::UpdaterSettings settings;
  int port = 0;
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
  std::unique_ptr<service::rvks_http::testing::ApiServer> api;

  Fixture() {
    certs = service::rvks_http::testing::make_certificates(dir.path() / "certs");
    ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    const fs::path www = dir.path() / "www";
    fs::create_directories(www);
    {
      std::ofstream image(www / kImage, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
      for (std::uint64_t written = 0; written < kImageBytes; written += block.size()) image << block;
    }
    std::ofstream(www / (std::string(kImage) + ".sha256")) << must({"sha256sum", kImage}, www.string());
    must({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir.path() / "key.pem").string()});
    must({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir.path() / "key.pem").string(), "-in",
          (www / (std::string(kImage) + ".sha256")).string(), "-out", (www / (std::string(kImage) + ".sha256.sig")).string()});
    auto der = must({"openssl", "pkey", "-in", (dir.path() / "key.pem").string(), "-pubout", "-outform", "DER"});
    settings.release_key.assign(der.end() - 32, der.end());
    settings.max_image_bytes = kImageBytes + 1;
    port = velmora::testing::free_loopback_port();
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "cd '" + www.string() + "' && exec openssl s_server -quiet -WWW -accept " +
                                     std::to_string(port) + " -cert '" + (certs / "server.pem").string() +
                                     "' -key '" + (certs / "server.key").string() + "'"},
        std::map<std::string, std::string>{}, (dir.path() / "s_server.out").string(),
        (dir.path() / "s_server.err").string());
    for (int i = 0; i < 400 && !velmora::testing::loopback_accepts(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    api = std::make_unique<service::rvks_http::testing::ApiServer>(
        dir.path(), "api", nlohmann::json{{{"status", 200}, {"body", "{\"accepted\":true}"}}}, certs, "server");
  }
  std::string image_url() const { return "https://localhost:" + std::to_string(port) + "/" + kImage; }
  std::string api_url() const { return "https://localhost:" + std::to_string(api->port()) + "/api/switch-grant"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void VerifiedReleaseDownload(benchmark::State& state) {
  auto& f = fixture();
  const auto client = service::rvks_http::create_http_client(service::common::TlsType::BuiltinTls, false);
  int n = 0;
  for (auto _ : state) {
    const fs::path dir = f.dir.path() / ("ours-" + std::to_string(++n));
    fs::create_directories(dir);
    auto file = service::updater::download_release(client, {f.image_url(), kImage}, f.settings, dir);
    if (!file) state.SkipWithError(file.error().c_str());
    fs::remove_all(dir);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void CurlThenSha256sum(benchmark::State& state) {
  auto& f = fixture();
  const std::string out = (f.dir.path() / "curl.out").string();
  for (auto _ : state) {
    must({"curl", "-s", "--cacert", (f.certs / "ca.pem").string(), "-o", out, f.image_url()});
    must({"sha256sum", out});
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void ApiPostCachedBackend(benchmark::State& state) {
  auto& f = fixture();
  service::common::tls_cache_upsert(f.api_url(), service::common::TlsType::BuiltinTls, false);
  boost::asio::io_context io;
  for (auto _ : state) {
    auto answer = velmora::testing::run_coro(io, service::rvks_http::post_request_direct(f.api_url(), "{\"id\":\"1\"}", ""));
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BareLibcurlPost(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.api_url();
  const std::string ca = (f.certs / "ca.pem").string();
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{\"id\":\"1\"}");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("libcurl POST failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(VerifiedReleaseDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CurlThenSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ApiPostCachedBackend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareLibcurlPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELMORA_SOURCE_DIR", VELMORA_BENCH_SOURCE_DIR, 0);
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("verified release download / curl + sha256sum", Measure::counter_of("VerifiedReleaseDownload", "bytes_per_second"),
                     Measure::counter_of("CurlThenSha256sum", "bytes_per_second"), Goal::at_least(1.0));
  reporter.add_ratio("API POST, cached backend / bare libcurl POST", Measure::counter_of("ApiPostCachedBackend", "items_per_second"),
                     Measure::counter_of("BareLibcurlPost", "items_per_second"), Goal::at_least(0.9));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
