// The credential management service: minting (checked against PyNaCl's key derivation), handing back an existing
// credential, revoking, listing, the admin test, and the file it rewrites.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/credential_manager/credential_manager.hpp"
#include "tarnwick/peers/credential_manage_service.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::peers {
namespace {

using velmora::testing::run_coro;

struct Admin {
  velmora::testing::TempDir dir;
  std::shared_ptr<config::TomlConfigLoader> config;
  global_ctx::GlobalCtxPtr ctx;
  std::unique_ptr<CredentialManageService> service;

  // `file_text`, when given, is the credential file as it stands before the instance starts.
  explicit Admin(std::optional<std::string> secret, std::optional<std::string> file_text = std::nullopt,
                 velmora::async::Clock& clock = velmora::async::real_clock()) {
    config = config::TomlConfigLoader::new_from_str("").value();
    config->set_network_identity(config::NetworkIdentity::make("net", secret));
    config->set_credential_file(dir.path() / "credentials.json");
    if (file_text) std::ofstream(dir.path() / "credentials.json") << *file_text;
    ctx = global_ctx::GlobalCtx::create(config, clock);
    service = std::make_unique<CredentialManageService>(ctx);
  }
  proto::RpcResult<api::instance::GenerateCredentialResponse> generate(api::instance::GenerateCredentialRequest r) {
    return run_coro(service->generate_credential({}, std::move(r)));
  }
  proto::RpcResult<api::instance::RevokeCredentialResponse> revoke(std::string id) {
    api::instance::RevokeCredentialRequest r;
    r.set_credential_id(std::move(id));
    return run_coro(service->revoke_credential({}, std::move(r)));
  }
  api::instance::ListCredentialsResponse list() { return run_coro(service->list_credentials({}, {})).value(); }
  std::string file() const {
    std::ifstream in(dir.path() / "credentials.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

api::instance::GenerateCredentialRequest request(std::int64_t ttl, std::optional<std::string> id = std::nullopt) {
  api::instance::GenerateCredentialRequest r;
  r.set_ttl_seconds(ttl);
  r.add_groups("ops");
  r.set_allow_relay(true);
  r.add_allowed_proxy_cidrs("10.0.0.0/8");
  if (id) r.set_credential_id(*id);
  return r;
}

TEST(CredentialManageService, MintsAKeyPairWhosePublicKeyPyNaClDerivesAlike) {
  Admin admin("s3cret");
  auto events = admin.ctx->subscribe();
  auto minted = admin.generate(request(3600, "  abc \u3000"));
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->credential_id(), "abc");
  auto secret = velmora::base64_decode(minted->credential_secret());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  const auto pubkey = admin.ctx->credential_manager()->read(
      [](const credential_manager::CredentialMap& m) { return m.at("abc").pubkey; });
  auto py = velmora::testing::run_python(
      "import sys, base64, nacl.public\n"
      "k = nacl.public.PrivateKey(base64.b64decode(sys.argv[1]))\n"
      "print(base64.b64encode(bytes(k.public_key)).decode())\n",
      {minted->credential_secret()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, pubkey + "\n");
  EXPECT_TRUE(events.try_recv());  // CredentialChanged

  // The file holds the entry, never the secret in any other form than its own field.
  const std::string file = admin.file();
  EXPECT_NE(file.find("\"abc\""), std::string::npos);
  EXPECT_NE(file.find(pubkey), std::string::npos);

  // The same id again hands back the stored secret and writes nothing.
  std::filesystem::remove(admin.dir.path() / "credentials.json");
  auto again = admin.generate(request(10, "abc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->credential_secret(), minted->credential_secret());
  EXPECT_FALSE(std::filesystem::exists(admin.dir.path() / "credentials.json"));

  // Listing shows the unexpired entries without keys.
  auto listed = admin.list();
  ASSERT_EQ(listed.credentials_size(), 1);
  EXPECT_EQ(listed.credentials(0).credential_id(), "abc");
  EXPECT_EQ(listed.credentials(0).groups(0), "ops");
  EXPECT_TRUE(listed.credentials(0).reusable());
  EXPECT_EQ(listed.credentials(0).DebugString().find(minted->credential_secret()), std::string::npos);
}

TEST(CredentialManageService, RefusalsAndRevocation) {
  Admin plain(std::nullopt);
  EXPECT_EQ(plain.generate(request(60)).error().message(),
            proto::RpcError::execution("only admin nodes (with network_secret) can generate credentials").message());
  EXPECT_EQ(plain.revoke("x").error().message(),
            proto::RpcError::execution("only admin nodes (with network_secret) can revoke credentials").message());
  EXPECT_EQ(plain.list().credentials_size(), 0);

  Admin admin("s");
  EXPECT_EQ(admin.generate(request(0)).error().message(),
            proto::RpcError::execution("ttl_seconds must be positive").message());
  auto random_id = admin.generate(request(60, " \t "));
  ASSERT_TRUE(random_id);
  EXPECT_EQ(random_id->credential_id().size(), 36u);
  EXPECT_EQ(random_id->credential_id()[14], '4');
  auto far = admin.generate(request(INT64_MAX, "far"));
  ASSERT_TRUE(far);
  const auto expiry = admin.ctx->credential_manager()->read(
      [](const credential_manager::CredentialMap& m) { return m.at("far").expiry_unix; });
  EXPECT_EQ(expiry, INT64_MAX);  // saturated, never wrapped into the past

  EXPECT_TRUE(admin.revoke("far").value().success());
  EXPECT_FALSE(admin.revoke("far").value().success());
  EXPECT_FALSE(admin.revoke(" " + random_id->credential_id()).value().success());  // exact ids only
  EXPECT_EQ(admin.file().find("\"far\""), std::string::npos);
  EXPECT_EQ(admin.list().credentials_size(), 1);

  // The instance gone: every call says so.
  CredentialManageService orphan{std::weak_ptr<global_ctx::GlobalCtx>{}};
  auto gone = run_coro(orphan.list_credentials({}, {}));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("tarnwick::peers::peer_manager::PeerManager not available"), std::string::npos);
}

// A file written by another hand (an entry without `secret` and `reusable`, one that expires at this very second)
// and what each operation then shows: in the listing, in the trust test, in the file and on the event bus.
TEST(CredentialManageService, AFileOfOtherFormsAndTheRulesAroundIt) {
  velmora::async::ManualClock clock;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  std::array<std::uint8_t, 32> old_key{};
  old_key.fill(1);
  std::array<std::uint8_t, 32> due_key{};
  due_key.fill(2);
  const std::string old_b64 = velmora::base64_encode(old_key);
  const std::string due_b64 = velmora::base64_encode(due_key);
  const std::string file = R"({"old": {"pubkey": ")" + old_b64 + R"(", "groups": ["g"], "allow_relay": false,
      "allowed_proxy_cidrs": [], "expiry_unix": )" + std::to_string(now + 100) + R"(, "created_at_unix": 1},
    "due": [")" + due_b64 + R"(", "ZHVl", [], true, [], false, )" + std::to_string(now) + R"(, 2]})";
  Admin admin("s", file, clock);
  auto events = admin.ctx->subscribe();
  auto has_event = [&] {
    bool seen = false;
    while (auto e = events.try_recv()) seen = true;
    return seen;
  };
  const auto path = admin.dir.path() / "credentials.json";
  auto stored = [&](const std::string& id) {
    return admin.ctx->credential_manager()->read(
        [&](const credential_manager::CredentialMap& m) { return m.at(id); });
  };

  // Listed: only the entry that has not expired, reusable since its file leaves it out; an expiry equal to now is
  // neither listed nor trusted; a stored key is trusted only under the own network's name.
  auto listed = admin.list();
  ASSERT_EQ(listed.credentials_size(), 1);
  EXPECT_EQ(listed.credentials(0).credential_id(), "old");
  EXPECT_TRUE(listed.credentials(0).reusable());
  EXPECT_TRUE(admin.ctx->is_credential_pubkey_trusted(old_key, "net"));
  EXPECT_FALSE(admin.ctx->is_credential_pubkey_trusted(old_key, "other"));
  EXPECT_FALSE(admin.ctx->is_credential_pubkey_trusted(due_key, "net"));

  // A refused request touches nothing: not the file, not the bus.
  EXPECT_EQ(admin.generate(request(-5, "old")).error().message(),
            proto::RpcError::execution("ttl_seconds must be positive").message());
  EXPECT_EQ(admin.file(), file);
  EXPECT_FALSE(has_event());

  // An id whose entry has no secret gets a new key pair under that id, and the file is written whole.
  auto minted = admin.generate(request(60, "old"));
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->credential_id(), "old");
  EXPECT_EQ(stored("old").secret, minted->credential_secret());
  EXPECT_NE(stored("old").pubkey, old_b64);
  EXPECT_EQ(stored("old").expiry_unix, now + 60);
  EXPECT_EQ(stored("old").created_at_unix, now);
  EXPECT_FALSE(admin.ctx->is_credential_pubkey_trusted(old_key, "net"));
  EXPECT_TRUE(has_event());
  auto written = nlohmann::json::parse(admin.file());
  EXPECT_EQ(written.at("old").at("secret"), minted->credential_secret());
  EXPECT_EQ(written.at("due").at("secret"), "ZHVl");

  // An id whose entry has a secret answers that secret, even expired: nothing is extended or written, and the
  // change is still announced.
  std::filesystem::remove(path);
  auto handed = admin.generate(request(3600, "due"));
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->credential_secret(), "ZHVl");
  EXPECT_EQ(stored("due").expiry_unix, now);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(has_event());

  // `reusable` as the request gives it; left out, true.
  auto request_once = request(60, "once");
  request_once.set_reusable(false);
  ASSERT_TRUE(admin.generate(request_once));
  EXPECT_FALSE(stored("once").reusable);
  EXPECT_EQ(nlohmann::json::parse(admin.file()).at("once").at("reusable"), false);
  EXPECT_TRUE(has_event());

  // Revoking an id that is not stored: false, no write, no event.
  std::filesystem::remove(path);
  EXPECT_FALSE(admin.revoke("nope").value().success());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(has_event());

  // A node without the secret lists what its file holds but generates nothing, not even for a stored id.
  Admin plain(std::nullopt, file, clock);
  EXPECT_EQ(plain.list().credentials_size(), 1);
  EXPECT_EQ(plain.generate(request(60, "old")).error().message(),
            proto::RpcError::execution("only admin nodes (with network_secret) can generate credentials").message());
  EXPECT_EQ(plain.file(), file);
}

// The credential file cannot be written (a folder holding a file stands at its path): minting and revoking still
// succeed and are announced, the store keeps the change, each failed save gives its warning and leaves nothing
// of its own beside the path, and what stands there stays as it was.
TEST(CredentialManageService, AFailedSaveIsLoggedAndTheOperationStillSucceeds) {
  velmora::testing::TempDir dir("credential-service");
  const auto path = dir.path() / "credentials.json";
  std::filesystem::create_directory(path);
  std::ofstream(path / "keep.txt") << "kept";
  auto config = config::TomlConfigLoader::new_from_str("").value();
  config->set_network_identity(config::NetworkIdentity::make("net", std::string("s")));
  config->set_credential_file(path);
  velmora::log::ScopedLogCapture logs;
  auto ctx = global_ctx::GlobalCtx::create(config, velmora::async::real_clock());
  CredentialManageService service(ctx);
  auto events = ctx->subscribe();
  auto event_count = [&] {
    int n = 0;
    while (events.try_recv()) ++n;
    return n;
  };

  auto minted = run_coro(service.generate_credential({}, request(60, "c")));
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->credential_id(), "c");
  EXPECT_EQ(logs.count(velmora::log::Level::Warn, "failed to save credentials to disk"), 1u);
  EXPECT_EQ(event_count(), 1);
  const auto listed = run_coro(service.list_credentials({}, {})).value();
  ASSERT_EQ(listed.credentials_size(), 1);
  EXPECT_EQ(listed.credentials(0).credential_id(), "c");
  const std::string pubkey = ctx->credential_manager()->read(
      [](const credential_manager::CredentialMap& m) { return m.at("c").pubkey; });
  auto key = velmora::base64_decode(pubkey);
  ASSERT_TRUE(key && key->size() == 32);
  std::array<std::uint8_t, 32> raw{};
  std::copy(key->begin(), key->end(), raw.begin());
  EXPECT_TRUE(ctx->is_credential_pubkey_trusted(raw, "net"));

  api::instance::RevokeCredentialRequest revoke;
  revoke.set_credential_id("c");
  auto revoked = run_coro(service.revoke_credential({}, revoke));
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->success());
  EXPECT_EQ(logs.count(velmora::log::Level::Warn, "failed to save credentials to disk"), 2u);
  EXPECT_EQ(event_count(), 1);
  EXPECT_EQ(run_coro(service.list_credentials({}, {})).value().credentials_size(), 0);
  EXPECT_FALSE(ctx->is_credential_pubkey_trusted(raw, "net"));

  std::vector<std::string> beside;
  for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
    beside.push_back(item.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"credentials.json"});
  std::ifstream kept(path / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST(CredentialManageService, RequestsForOneIdAtOnceMintOneCredential) {
  // Four callers at once ask for the same new id, many rounds: every one of them must be handed the secret that
  // the store keeps, or an operator gets a credential no node will ever accept.
  Admin admin("s");
  constexpr int kCallers = 4;
  for (int round = 0; round < 40; ++round) {
    const std::string id = "shared-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::array<std::string, kCallers> secrets;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) {
        }
        auto answer = admin.generate(request(60, id));
        if (answer) secrets[i] = answer->credential_secret();
      });
    }
    for (auto& t : callers) t.join();
    const std::string stored = admin.ctx->credential_manager()->read(
        [&](const credential_manager::CredentialMap& m) { return m.at(id).secret; });
    for (int i = 0; i < kCallers; ++i) ASSERT_EQ(secrets[i], stored) << "round " << round << ", caller " << i;
  }
}

TEST(CredentialManageService, TrimsOnlyUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  abc  ", "abc"}, {"\u00a0x\u2003", "x"}, {"a b", "a b"}, {"\u200bz", "\u200bz"},  // zero width is no space
      {" \t\n", ""},      {"\xff ", "\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(velmora::trim_unicode_whitespace(in), out) << in;
}

}  // namespace
}  // namespace tarnwick::peers
