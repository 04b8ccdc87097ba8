// Download and verification of a 200 MB update image, against curl downloading the same file plus sha256sum of
// it, in the same run. Both fetch over TLS from Debian's nginx on loopback; ours is the updater's download session
// followed by the release's check (length, SHA-256 and the Ed25519 signature over the whole image).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "velmora/host/updater/update_release.hpp"
#include "nginx_fixture.hpp"
#include "velmora/host/platform/curl_download_session.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

using namespace velmora;
using namespace velmora::host;

constexpr const char* kHost = "updates.velmora.test";
constexpr std::size_t kImageBytes = 200'000'000;

// Builds the input that both benchmarks share. The url initializer has run before the constructor
// body uses it. Members are destroyed in reverse order, so the server goes before dir removes the
// folder it serves from.
struct Setup {
  Setup() {
    // The folders below www repeat the path in url; change one and the other has to follow, or the
    // request finds no file.
    const std::filesystem::path folder = dir / "www" / "apps" / "velmora" / "macos";
    std::filesystem::create_directories(folder);
    image = folder / "Velmora-8.dmg";
    std::string content(kImageBytes, '\0');
    randombytes_buf(content.data(), content.size());
    testing::write_file(image, content);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         sk);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    public_key = velmora::base64_encode(pk);
    // Length, digest and signature all come from the buffer that was written to disk. A change to
    // the content after any of these steps would make verify() reject the image.
    release.emplace(*VelmoraUpdateRelease::make("8", "7", url, static_cast<std::int64_t>(content.size()),
                                                to_hex(std::span<const std::uint8_t>(digest, 32)),
                                                velmora::base64_encode(signature), true, kHost));
    server = std::make_unique<test_fixtures::TlsServer>(dir / "server", dir / "www", kHost);
    settings.ca_file = server->ca_file();
    // The URL keeps the name kHost while the connection goes to the local server, so the
    // certificate is still checked against that name.
    settings.connect_to = {server->connect_to(kHost)};
  }

  testing::TempDir dir{"velmora-bench-update"};
  std::filesystem::path image;
  std::string url = "https://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg";
  std::string public_key;
  std::optional<VelmoraUpdateRelease> release;
  std::unique_ptr<test_fixtures::TlsServer> server;
  CurlSettings settings;
};

// Benchmark functions receive only their state, so main passes the setup through this pointer
// before it runs them.
Setup* g_setup = nullptr;

// Collects the outcome of one download for the loop that waits on it. Only on_download_completed
// sets done, so the loop also ends when no file was delivered; status then stays 0.
struct Finish final : DownloadDelegate {
  void on_download_progress(DownloadTask&, std::int64_t) override {}
  void on_download_finished(DownloadTask& task, const std::filesystem::path& file) override {
    status = task.response().status;
    // The temporary folder and the target both lie in the setup's directory, so the rename stays
    // on one file system. Across file systems it would throw.
    std::filesystem::rename(file, target);
  }
  void on_download_completed(DownloadTask&, const std::optional<UpdateError>& error) override {
    failed = error.has_value();
    done = true;
  }
  std::filesystem::path target;
  int status = 0;
  bool failed = false;
  bool done = false;
};

void BM_DownloadAndVerify(benchmark::State& state) {
  DownloadOptions options;
  options.follow_redirect = [](std::string_view next) { return VelmoraUpdateRelease::permitted(next, kHost); };
  options.temporary_folder = g_setup->dir.path();
  for (auto _ : state) {
    ui::runtime::ManualScheduler main;
    CurlDownloadSession session(options, g_setup->settings, main);
    Finish finish;
    finish.target = g_setup->dir / "ours.dmg";
    auto task = session.download(g_setup->url, finish);
    // Work posted to the manual scheduler runs only inside run_pending(), so this thread has to
    // keep pumping it. The sleep keeps the wait from spinning and adds a fraction of a millisecond
    // at the end.
    while (!finish.done) {
      main.run_pending();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The status is tested apart from the error because an HTTP answer such as 404 is not by
    // itself a transfer failure.
    if (finish.failed || finish.status != 200) {
      state.SkipWithError("the download failed");
      return;
    }
    if (!g_setup->release->verify(finish.target, g_setup->public_key)) {
      state.SkipWithError("the image did not verify");
      return;
    }
    std::filesystem::remove(finish.target);
  }
}
BENCHMARK(BM_DownloadAndVerify)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline runs the two tools one after the other, so the start of both processes counts in
// its time.
void BM_CurlAndSha256sum(benchmark::State& state) {
  const std::string target = (g_setup->dir / "curl.dmg").string();
  for (auto _ : state) {
    const auto fetched = testing::run_process({"curl", "-sS", "--cacert", g_setup->settings.ca_file, "--connect-to",
                                               g_setup->settings.connect_to.front(), "-o", target, g_setup->url});
    const auto digested = testing::run_process({"sha256sum", target});
    // sha256sum prints the digest as 64 hex digits (32 bytes, two digits each) before the file
    // name. The comparison also catches an HTTP error page, for which curl without its fail option
    // still exits with 0.
    if (fetched.exit_code != 0 || digested.exit_code != 0 || digested.out.substr(0, 64) != g_setup->release->sha256()) {
      state.SkipWithError("curl or sha256sum failed");
      return;
    }
    std::filesystem::remove(target);
  }
}
// Real time is measured because the work happens in child processes, which the CPU time of this
// process would leave out.
BENCHMARK(BM_CurlAndSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Has to precede Setup, which draws random bytes and makes a key pair. A result of 1 means
  // already initialized, so only a negative one is a failure.
  if (sodium_init() < 0) return 1;
  Setup setup;
  g_setup = &setup;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The goal is an upper bound on a ratio of times: with the baseline at 1000 ms, download and
  // verification may take up to 1200 ms.
  reporter.add_ratio("download and verify 200 MB / curl + sha256sum", Measure::time("BM_DownloadAndVerify"),
                     Measure::time("BM_CurlAndSha256sum"), Goal::at_most(1.2));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
