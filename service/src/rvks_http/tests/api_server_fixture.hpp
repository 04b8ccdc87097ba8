#pragma once
// The recording HTTP(S) server of tests/oracles/api_server.py with openssl-made certificates (make_ca.sh).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::rvks_http::testing {

inline std::filesystem::path rvks_http_oracles() {
  return velmora::testing::source_dir() / "service/src/rvks_http/tests/oracles";
}

// ca.pem signed server.pem ("localhost", 127.0.0.1); self.pem is self-signed.
inline std::filesystem::path make_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto made = velmora::testing::run_process({"/bin/sh", (rvks_http_oracles() / "make_ca.sh").string(), dir.string()});
  if (made.exit_code != 0) throw velmora::testing::TestSetupError("make_ca.sh failed: " + made.err);
  return dir;
}

class ApiServer {
 public:
  // `cert` names a pair in `certs` ("server", "self") or is empty for plain HTTP.
  ApiServer(const std::filesystem::path& dir, const std::string& name, const nlohmann::json& answers,
            const std::filesystem::path& certs, const std::string& cert, std::vector<std::string> extra = {})
      : record_(dir / (name + ".jsonl")), out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> argv{velmora::testing::debian_python(), (rvks_http_oracles() / "api_server.py").string(),
                                  record_.string(), answers.dump()};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--cert", (certs / (cert + ".pem")).string(), "--key", (certs / (cert + ".key")).string()});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<velmora::testing::BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                                     out_.string(), err_.string());
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.empty() && std::chrono::steady_clock::now() < until && process_->running()) {
      std::ifstream in(out_);
      std::getline(in, line);
      if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!line.starts_with("PORT ")) {
      throw velmora::testing::TestSetupError("api_server.py did not start: " + velmora::testing::read_file(err_));
    }
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  uint16_t port() const { return port_; }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::string errors() const { return velmora::testing::read_file(err_); }

 private:
  std::filesystem::path record_, out_, err_;
  std::unique_ptr<velmora::testing::BackgroundProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace service::rvks_http::testing
