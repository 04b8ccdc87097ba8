// The credential file against Python's json.dumps of the same store, the credential proofs against
// python3-protobuf's encoding and Python's hmac, and the group proofs against Python's hmac.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include "tarnwick/credential_manager/credential_proofs.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/setup_error.hpp"

namespace {

using namespace tarnwick::credential_manager;
using nlohmann::ordered_json;

// ordered_json keeps keys in the order they are inserted, where plain nlohmann::json would sort
// them by name, so the order of this list is the order the Python script is handed.
ordered_json to_json(const CredentialEntry& e) {
  return ordered_json{{"pubkey", e.pubkey},
                      {"secret", e.secret},
                      {"groups", e.groups},
                      {"allow_relay", e.allow_relay},
                      {"allowed_proxy_cidrs", e.allowed_proxy_cidrs},
                      {"reusable", e.reusable},
                      {"expiry_unix", e.expiry_unix},
                      {"created_at_unix", e.created_at_unix}};
}

// Both file and proof tests use this store. At the proof test's time of -10 just two entries
// qualify, "a-id" (expiry 1700000000) and "日本 id" (expiry 0); the others each fail for one reason.
// A further valid entry would change the count of 2 asserted there.
CredentialMap sample_store() {
  CredentialMap m;
  CredentialEntry a;
  a.pubkey = velmora::base64_encode(std::vector<std::uint8_t>(32, 7));
  a.secret = "c2VjcmV0";
  // These names need different JSON string treatment: non-ASCII text, a quote and backslash, named
  // control escapes, and a control byte with no short escape. \x01 stands last because a hex
  // escape swallows every hex digit that follows it.
  a.groups = {"ops", "été", "quote\"and\\slash", "tab\tnew\nline\x01"};
  a.allow_relay = true;
  a.allowed_proxy_cidrs = {"10.0.0.0/8", "fd00::/8"};
  a.reusable = false;
  a.expiry_unix = 1700000000;
  a.created_at_unix = -1;
  m["a-id"] = a;
  CredentialEntry b;
  b.pubkey = velmora::base64_encode(std::vector<std::uint8_t>(32, 9));
  // Zero is still later than -10, so this entry counts as unexpired, and it gives the proof test a
  // message whose expiry holds the default value.
  b.expiry_unix = 0;
  m["日本 id"] = b;
  CredentialEntry c;
  c.pubkey = "not base64";
  // Expiry 10 is later than the test's time, so the key alone keeps this entry out; the same goes
  // for the short key below.
  c.expiry_unix = 10;
  m["bad key"] = c;
  CredentialEntry d;
  // This is valid base64 that decodes to 31 bytes, so a check that merely decodes the key would
  // let it through.
  d.pubkey = velmora::base64_encode(std::vector<std::uint8_t>(31, 1));
  d.expiry_unix = 10;
  m["short key"] = d;
  CredentialEntry e;
  e.pubkey = velmora::base64_encode(std::vector<std::uint8_t>(32, 3));
  e.expiry_unix = -20;  // expired at now -10
  m["expired"] = e;
  return m;
}

// getline drops each newline, so a final newline in the output adds no empty entry and the line
// count can be compared with the number of proofs.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CredentialInterop, FileEqualsPythonJsonDumps) {
  const CredentialMap store = sample_store();
  ordered_json items = ordered_json::array();
  // Since id is a plain string, the braces build a two-element array [id, entry], and the order of
  // the store survives the trip through JSON.
  for (const auto& [id, e] : store) items.push_back({id, to_json(e)});  // the store's own order
  auto r = velmora::testing::run_oracle("credential_oracle.py", {"dump"}, items.dump());
  // Checked before the texts are compared, so a script that fails shows its own error output
  // instead of a misleading difference.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(write_credential_file(store), r.out);
}

TEST(CredentialInterop, ProofsMatchPythonProtobufAndHmac) {
  const char* set = std::getenv("TARNWICK_SCHEMA_SET");
  if (set == nullptr) throw velmora::testing::TestSetupError("TARNWICK_SCHEMA_SET is not set");
  const CredentialMap store = sample_store();
  // -10 lies between the expiries -20 and 0: the first entry is expired, the second is not.
  const std::int64_t now = -10;
  // HMAC-SHA256 first hashes a key longer than its 64-byte block, so this length exercises that
  // step on both sides.
  const std::string secret = "a network secret that is longer than the sixty-four bytes of one hmac block....";
  ordered_json entries = ordered_json::array();
  // All five entries are sent unfiltered; the script has to reject the same three by itself for
  // the counts to agree.
  for (const auto& [id, e] : store) entries.push_back(to_json(e));
  ordered_json request{{"secret", secret}, {"label", std::string(kCredentialProofLabel)}, {"now", now},
                       {"entries", entries}};
  auto r = velmora::testing::run_oracle("credential_oracle.py", {"proofs", set}, request.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto expected = lines_of(r.out);

  const auto proofs = compute_credential_proof(store, now, secret);
  ASSERT_EQ(proofs.size(), expected.size());
  // Equal counts alone would also pass if both sides wrongly dropped the same entry.
  ASSERT_EQ(proofs.size(), 2u);  // the two well-formed, unexpired keys
  // The span only views the string. Temporaries such as secret + "x" may be passed because they
  // live until the end of the full expression that makes the call.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    const std::string encoding = encode_credential(proofs[i].credential());
    // Each expected line is the message in hex, a space and its HMAC in hex, so a mismatch shows
    // whether encoding or proof differs.
    EXPECT_EQ(velmora::to_hex(encoding) + " " + velmora::to_hex(proofs[i].credential_hmac()), expected[i]);
    EXPECT_TRUE(verify_hmac_sha256(bytes(proofs[i].credential_hmac()), bytes(encoding), bytes(secret)));
    // Any change of the message, the key or the proof's length refuses it.
    std::string other = encoding;
    other[0] ^= 1;
    EXPECT_FALSE(verify_hmac_sha256(bytes(proofs[i].credential_hmac()), bytes(other), bytes(secret)));
    EXPECT_FALSE(verify_hmac_sha256(bytes(proofs[i].credential_hmac()), bytes(encoding), bytes(secret + "x")));
    // A correct 31-byte prefix would pass a comparison that stopped at the shorter length; the
    // next line tries 33 bytes for the same reason.
    EXPECT_FALSE(verify_hmac_sha256(bytes(proofs[i].credential_hmac().substr(0, 31)), bytes(encoding), bytes(secret)));
    EXPECT_FALSE(verify_hmac_sha256(bytes(proofs[i].credential_hmac() + "x"), bytes(encoding), bytes(secret)));
    EXPECT_FALSE(verify_hmac_sha256({}, bytes(encoding), bytes(secret)));
  }
  // reusable false is written (field 6 = 0); allow_relay false and expiry 0 are left out.
  const auto& zero = proofs[0].credential().expiry_unix() == 0 ? proofs[0] : proofs[1];
  // 68 hex digits are 34 bytes: a tag, a length and the 32-byte key. What remains must be exactly
  // 30 01, the varint tag of field 6 (6 × 8 = 0x30) and the value 1, so no other field follows.
  EXPECT_EQ(velmora::to_hex(encode_credential(zero.credential())).substr(68), "3001");
}

TEST(CredentialInterop, GroupProofsMatchPythonHmacAndTheTrustRules) {
  std::vector<acl::GroupIdentity> declares(3);
  declares[0].set_group_name("a");
  declares[0].set_group_secret("secret-a");
  declares[1].set_group_name("b");
  declares[1].set_group_secret("secret-b");
  declares[2].set_group_name("not-member");
  declares[2].set_group_secret("x");
  // A proof needs both a declaration and membership: "not-member" lacks the second and
  // "no-declaration" the first, which leaves a and b. The last argument is the peer id, repeated
  // in the script's items and in the peer below.
  const auto announced = build_group_proofs(declares, {"a", "b", "no-declaration"}, 1);
  ASSERT_EQ(announced.size(), 2u);
  // Inner lists of three elements become JSON arrays; a list of string-led pairs would turn into
  // an object instead.
  nlohmann::json request{{"items", {{"secret-a", "a", 1}, {"secret-b", "b", 1}}}};
  auto r = velmora::testing::run_oracle("credential_oracle.py", {"groups"}, request.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto expected = lines_of(r.out);
  EXPECT_EQ(velmora::to_hex(announced[0].group_proof()), expected.at(0));
  EXPECT_EQ(velmora::to_hex(announced[1].group_proof()), expected.at(1));

  // A peer announcing a (wrong proof) and b (right proof) to a node that declares a only.
  peer_rpc::RoutePeerInfo peer;
  peer.set_peer_id(1);
  peer.set_version(3);
  *peer.add_groups() = announced[0];
  // The replacement has the right length of 32 bytes, so it is the content that fails.
  peer.mutable_groups(0)->set_group_proof(std::string(32, 'x'));
  *peer.add_groups() = announced[1];
  const std::map<std::string, std::string> declared{{"a", "secret-a"}};
  velmora::log::ScopedLogCapture logs;
  auto without_secret = verify_group_proofs(declared, true, peer);
  EXPECT_EQ(logs.count(velmora::log::Level::Warn, "Group proof verification failed"), 1u);
  // a was checked and failed: it grants nothing; b cannot be checked here and is taken as announced.
  EXPECT_EQ(without_secret, (std::map<std::string, std::string>{{"b", ""}}));
  EXPECT_TRUE(verify_group_proofs(declared, false, peer).empty());
  // With version 0 even b, accepted a moment ago on its announcement alone, is refused.
  peer.set_version(0);
  EXPECT_TRUE(verify_group_proofs(declared, true, peer).empty());
  // The version is still 0 here: a proof that checks out is accepted regardless, while the
  // unverifiable b stays out.
  peer.mutable_groups(0)->set_group_proof(announced[0].group_proof());
  EXPECT_EQ(verify_group_proofs(declared, true, peer),
            (std::map<std::string, std::string>{{"a", announced[0].group_proof()}}));
  // The version is non-zero again, yet with the credential flag set just one of the two announced
  // groups counts.
  peer.set_version(1);
  peer.mutable_feature_flag()->set_is_credential_peer(true);
  EXPECT_EQ(verify_group_proofs(declared, true, peer).size(), 1u);
}

}  // namespace
