// This computer's identity and its guards: the device id, the installation id, the key fingerprint, the proxy
// settings, the temporary and permanent passwords, and the administrator check. The values live in the
// configuration store, which keeps every secret in its protected form (the permanent password as a salted hash).

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>

#include "parlane_core/core.hpp"
#include "parlane_core/identity.hpp"
#include "service/config/config.hpp"
#include "service/config/permanent_password.hpp"
#include "service/config/protection.hpp"

namespace velmora::platform::parlane {

namespace {

using service::config::Config;

velmora::Bytes sha256(const velmora::Bytes& data) {
  velmora::Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  digest.resize(length);
  return digest;
}

// Lower-case hex of the SHA-256 of the public key, in groups of four digits.
std::string key_fingerprint(const velmora::Bytes& public_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const velmora::Bytes digest = sha256(public_key);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string installation_uuid() {
  static constexpr std::string_view kLabel = "installation id\n";
  velmora::Bytes input(kLabel.begin(), kLabel.end());
  const velmora::Bytes source = service::config::machine_key_source();
  input.insert(input.end(), source.begin(), source.end());
  return service::config::base64_encode(sha256(input));
}

nlohmann::ordered_json login_device_info() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return {{"os", "linux"}, {"type", "client"}, {"name", std::string(host)}};
}

std::string account_server_address() {
  std::string server = Core::instance().state.options->get(OptionFamily::kMain, {}, "api-server");
  const auto first = server.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  server = server.substr(first, server.find_last_not_of(" \t\r\n") - first + 1);
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

void add_identity_handlers(HandlerMap& h) {
  h[Fn::main_get_my_id] = saving([](Call&) { return Reply::ok(Config::get_id()); });
  h[Fn::main_get_uuid] = [](Call&) { return Reply::ok(installation_uuid()); };
  h[Fn::main_get_fingerprint] = [](Call&) {
    const auto public_key = Config::get_key_pair().second;
    if (public_key.empty()) return Reply::error("NO_KEY_PAIR", "this computer has no key pair");
    return Reply::ok(key_fingerprint(public_key));
  };

  h[Fn::main_get_socks] = [](Call&) {
    const auto socks = Config::get_socks();
    if (!socks) return Reply::ok(CoreList{});
    return Reply::ok(CoreList{socks->proxy, socks->username, socks->password});
  };
  h[Fn::main_set_socks] = saving([](Call& call) {
    std::optional<service::config::Socks5Server> socks;
    if (const std::string proxy = call.args.get_text("proxy"); !proxy.empty()) {
      socks = service::config::Socks5Server{proxy, call.args.get_text("username"), call.args.get_text("password")};
    }
    Config::set_socks(socks);
    // The store refuses texts it cannot keep and settings the build fixed: say so rather than pretend.
    if (Config::get_socks() != socks) return Reply::error("NOT_STORED", "the proxy settings could not be stored");
    return Reply::ok();
  });

  h[Fn::main_get_temporary_password] = [](Call&) { return Reply::ok(service::config::get_temporary_password()); };
  h[Fn::main_update_temporary_password] = [](Call&) {
    service::config::update_temporary_password();
    return Reply::ok();
  };
  h[Fn::main_set_permanent_password_with_result] = saving([](Call& call) {
    return Reply::ok(Config::set_permanent_password(call.args.get_text("password")));
  });

  // Proving administrator rights needs the system's authentication dialog, which the stand-in does not have.
  h[Fn::main_check_super_user_permission] = [](Call&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core cannot ask for administrator rights");
  };
}

}  // namespace velmora::platform::parlane
