/*
 * Gives tests a real HTTPS server whose whole state lies in one folder. The constructor does all
 * the work in order: it makes the authority, has it sign the server's certificate, writes the
 * configuration, starts nginx and waits until the port accepts connections. An object that exists
 * has therefore answered at least once, and a failed start throws with nginx's own messages.
 * Clients trust ca_file() and use connect_to() to reach the loopback port under the real host
 * name.
 */
#pragma once
// Debian's nginx serving a folder over TLS on a loopback port, with a certificate for the update host signed by a
// certificate authority of the test's own (both made by openssl). Extra location blocks (redirects) may be given.
// nginx runs as one process (no workers), started and ended by its pid.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "update_fixtures.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host::test_fixtures {

class TlsServer {
 public:
  // Serves `root` as https://<host>/ on 127.0.0.1:port(); `locations` are extra nginx location blocks.
  TlsServer(const std::filesystem::path& folder, const std::filesystem::path& root, const std::string& host,
            const std::string& locations = {})
      : folder_(folder), port_(testing::free_loopback_port()) {
    std::filesystem::create_directories(folder);
    const std::string ca_key = (folder / "ca.key").string();
    ca_ = (folder / "ca.pem").string();
    const std::string key = (folder / "server.key").string();
    const std::string request = (folder / "server.csr").string();
    const std::string certificate = (folder / "server.pem").string();
    const std::string extensions = (folder / "server.ext").string();
    // The authority comes first because its key signs the server's certificate below. `-nodes`
    // leaves the keys unencrypted, so neither openssl nor nginx asks for a passphrase.
    run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", ca_key, "-out", ca_, "-days", "2", "-subj", "/CN=Velmora Test CA"});
    run_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", request, "-subj", "/CN=" + host});
    // TLS clients match the host against the subjectAltName. It is given at signing, through
    // `-extfile`, as the request does not carry it.
    testing::write_file(extensions, "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\n");
    run_or_throw({"openssl", "x509", "-req", "-in", request, "-CA", ca_, "-CAkey", ca_key, "-CAcreateserial",
                  "-out", certificate, "-days", "2", "-extfile", extensions});
    const std::filesystem::path logs = folder / "logs";
    std::filesystem::create_directories(logs);
    // Running in the foreground without a master keeps nginx the very process started below. The
    // temporary paths point into the folder, so no system directories are needed.
    // `port_in_redirect off` keeps the loopback port out of redirects, since clients believe they
    // are on 443.
    testing::write_file(folder / "nginx.conf",
                        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (folder / "nginx.pid").string() +
                            ";\nerror_log " + (logs / "error.log").string() +
                            " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                            "  client_body_temp_path " + (folder / "body").string() + ";\n"
                            "  proxy_temp_path " + (folder / "proxy").string() + ";\n"
                            "  fastcgi_temp_path " + (folder / "fastcgi").string() + ";\n"
                            "  uwsgi_temp_path " + (folder / "uwsgi").string() + ";\n"
                            "  scgi_temp_path " + (folder / "scgi").string() + ";\n"
                            "  types { application/octet-stream dmg; application/xml xml; }\n"
                            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n    port_in_redirect off;\n"
                            "    server_name " + host + ";\n    ssl_certificate " + certificate + ";\n"
                            "    ssl_certificate_key " + key + ";\n    root " + root.string() + ";\n" + locations +
                            "  }\n}\n");
    server_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()},
        std::map<std::string, std::string>{}, (logs / "stdout").string(), (logs / "stderr").string());
    // Ready once the port answers.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const bool up = testing::loopback_accepts(port_);
      if (up) return;
      // If nginx has exited, for instance over a bad location block, waiting on is pointless.
      // Otherwise the loop makes 200 attempts with pauses of 25 ms, about 5 s.
      if (!server_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Both logs are needed: nginx can fail before it has opened the configured error log, and then
    // writes to stderr only.
    throw testing::TestSetupError("nginx did not start: " + testing::read_file(logs / "stderr") +
                                  testing::read_file(logs / "error.log"));
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_; }
  // The curl "connect to" entry that sends `host`:443 to this server.
  std::string connect_to(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::filesystem::path folder_;
  int port_;
  std::string ca_;
  // Declared last, so it is destroyed before the other members, also when the constructor throws
  // after the start.
  std::unique_ptr<testing::BackgroundProcess> server_;
};

}  // namespace velmora::host::test_fixtures
