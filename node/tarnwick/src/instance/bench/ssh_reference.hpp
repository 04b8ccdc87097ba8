#pragma once
// OpenSSH as the benchmarks' reference: an sshd of the run's own keys in a namespace (its run directory a tmpfs of
// a private mount namespace, so nothing of the host's changes) and the client's command for it (aes128-gcm).

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"

namespace tarnwick::bench {

// Makes the host and user keys in `dir` and starts sshd in `ns` on `address`:2222; waits until it listens.
inline std::unique_ptr<velmora::testing::BackgroundProcess> start_sshd(velmora::testing::NetNs& ns,
                                                                       const std::filesystem::path& dir,
                                                                       const std::string& address) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) {
    throw std::runtime_error("openssh-server is not installed (scripts/install-deps.sh)");
  }
  for (const char* key : {"host", "user"}) {
    auto made = ns.run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()});
    if (made.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
  }
  std::filesystem::copy_file(dir / "user.pub", dir / "authorized");
  std::ofstream(dir / "sshd_config") << "Port 2222\nListenAddress " << address << "\nHostKey "
                                     << (dir / "host").string()
                                     << "\nAuthorizedKeysFile " << (dir / "authorized").string()
                                     << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
                                        "Ciphers aes128-gcm@openssh.com\n";
  auto sshd = std::make_unique<velmora::testing::BackgroundProcess>(
      ns.wrap({"unshare", "-m", "sh", "-c",
               "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                   (dir / "sshd_config").string()}),
      std::map<std::string, std::string>{}, "/dev/null", (dir / "sshd.err").string());
  ns.wait_listening(2222, velmora::testing::NetNs::Transport::Tcp, "sshd");
  return sshd;
}

// `ssh -N` to root@`address`:2222 with the user key of `dir` and the forwarding options `forwards`.
inline std::vector<std::string> ssh_command(const std::filesystem::path& dir, const std::string& address,
                                            const std::vector<std::string>& forwards) {
  std::vector<std::string> argv = {"ssh", "-N", "-i", (dir / "user").string(), "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                   "ExitOnForwardFailure=yes", "-c", "aes128-gcm@openssh.com", "-p", "2222"};
  argv.insert(argv.end(), forwards.begin(), forwards.end());
  argv.push_back("root@" + address);
  return argv;
}

}  // namespace tarnwick::bench
