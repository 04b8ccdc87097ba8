// The automatic id, the host-name id, the key pair (checked with PyNaCl) and the fingerprint.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "oracle_util.hpp"
#include "service/config/device_id.hpp"
#include "service/config/fingerprint.hpp"
#include "service/config/settings.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;

class DeviceIdTest : public StoreTest {};

TEST_F(DeviceIdTest, AutomaticIdFromTheAddressList) {
  struct Case {
    std::vector<system_facts::LinkLayerAddress> links;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {{{"eth0", {0x02, 0x42, 0xFF, 0xFF, 0xFF, 0xFF}}}, 536870911u},
      {{{"eth0", {0x02, 0x42, 0x20, 0x00, 0x00, 0x01}}}, 1u},
      {{{"lo", {0, 0, 0, 0, 0, 0}}, {"eth1", {0, 0, 0, 0, 0, 7}}}, 7u},
      {{{"lo", {0, 0, 0, 0, 0, 0}}}, std::nullopt},
      {{{"ib0", std::vector<std::uint8_t>(20, 1)}, {"eth0", {1, 1, 0, 0, 0, 2}}}, 2u},  // 20-byte address skipped
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = choose_id_address(c.links);
    ASSERT_EQ(address.has_value(), c.expected.has_value());
    if (address) {
      EXPECT_EQ(auto_id_number(*address), *c.expected);
    }
  }
  EXPECT_EQ(Config::get_auto_id(), "1");
  EXPECT_TRUE(logs_.contains(Level::Info, "Generated id 1"));
}

TEST_F(DeviceIdTest, NoAddressMeansNoIdUntilOneCanBeMade) {
  facts_->links = std::vector<system_facts::LinkLayerAddress>{};
  EXPECT_EQ(Config::get_id(), "");
  EXPECT_EQ(logs_.count(Level::Error, "Failed to generate new id"), 3u);
  EXPECT_FALSE(exists(config_file()));
  facts_->links = std::vector<system_facts::LinkLayerAddress>{{"eth0", {0, 0, 0, 0, 0, 9}}};
  EXPECT_EQ(Config::get_id(), "9");
  EXPECT_TRUE(exists(config_file()));
}

TEST_F(DeviceIdTest, HostNameIdOnlyForExactlyY) {
  facts_->hostname = std::string("My Mac");
  builtin_settings().set("allow-hostname-as-id", "y");
  EXPECT_EQ(Config::gen_id(), "1");
  builtin_settings().set("allow-hostname-as-id", "Y");
  EXPECT_EQ(Config::gen_id(), "My-Mac");
  facts_->hostname = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::Unreadable, "no name"});
  EXPECT_EQ(Config::gen_id(), "1");
  EXPECT_TRUE(logs_.contains(Level::Warn, "Failed to get hostname, \"no name\", fallback to auto id"));
}

TEST_F(DeviceIdTest, SetIdStoresOnlyChanges) {
  Config::set_id("abc");
  EXPECT_EQ(Config::get_id(), "abc");
  std::filesystem::remove(config_file());
  Config::set_id("abc");
  EXPECT_FALSE(exists(config_file()));
}

TEST_F(DeviceIdTest, KeyPairIsMadeOnceAndChecksOutWithPyNaCl) {
  std::pair<velmora::Bytes, velmora::Bytes> a, b;
  std::thread first([&] { a = Config::get_key_pair(); });
  std::thread second([&] { b = Config::get_key_pair(); });
  first.join();
  second.join();
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.first.size(), 64u);
  ASSERT_EQ(a.second.size(), 32u);
  EXPECT_EQ(logs_.count(Level::Info, "Generated new keypair for id: "), 1u);
  EXPECT_EQ(oracle_line("nacl_fields.py", {"ed25519", to_hex(a.first), to_hex(a.second)}), "ok");
  service::config::testing::wait_for_background_stores();
  EXPECT_EQ(Config::load().key_pair, a);
  EXPECT_EQ(Config::get().key_pair, a);
  restart_process();
  EXPECT_EQ(Config::get_key_pair(), a);
}

// The first file holds the device's pair but cannot be read at the moment of the first key pair request: the
// process has no descriptor left. The request gets no key, and no pair is made: the live record and the file keep
// the device's pair, which the next request, once a descriptor is free again, reads and returns.
TEST_F(DeviceIdTest, AFileThatCannotBeReadNowCostsNoKeyPair) {
  const auto pair = Config::get_key_pair();
  service::config::testing::wait_for_background_stores();
  restart_process();
  ASSERT_EQ(Config::get().key_pair, pair);
  logs_.clear();
  // No descriptor below the limit is free, so the next open fails with EMFILE.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit lowered = limits;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto while_exhausted = Config::get_key_pair();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
  service::config::testing::wait_for_background_stores();
  EXPECT_TRUE(while_exhausted.first.empty() && while_exhausted.second.empty());
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + config_file().string() +
                                               "': Failed to load configuration file"));
  EXPECT_EQ(logs_.count_prefix("Generated new keypair"), 0u);
  EXPECT_EQ(Config::get().key_pair, pair);
  EXPECT_EQ(Config::get_key_pair(), pair);
  EXPECT_EQ(Config::load().key_pair, pair);
}

TEST_F(DeviceIdTest, AStoredPairIsTakenAsItIs) {
  Config record;
  record.key_pair = {{1, 2, 3}, {}};
  velmora::testing::write_file(config_file(), record.to_toml());
  EXPECT_EQ(Config::get_key_pair(), record.key_pair);
}

TEST_F(DeviceIdTest, KeyConfirmation) {
  Config record = Config::get();
  record.key_confirmed = true;
  record.keys_confirmed = {{"rs", true}};
  Config::set(record);
  EXPECT_TRUE(Config::get_key_confirmed());
  Config::set_key_confirmed(false);
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_TRUE(Config::get().keys_confirmed.empty());
  record = Config::get();
  record.keys_confirmed = {{"rs", true}};
  Config::set(record);
  std::filesystem::remove(config_file());
  Config::set_key_confirmed(false);
  EXPECT_FALSE(exists(config_file()));
  EXPECT_EQ(Config::get().keys_confirmed.size(), 1u);
}

// A reference of the fingerprint built from the primitives directly.
velmora::Bytes reference_fingerprint(const std::string& joined, const std::uint8_t key[16]) {
  const std::size_t n = joined.size();
  const std::string head = n > 32 ? joined.substr(0, n - 32) : "";
  const std::string tail = n > 32 ? joined.substr(n - 32) : joined;
  velmora::Bytes out(64);
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(head.data()), head.size());
  if (tail.empty()) return out;
  std::uint8_t blocks[32] = {};
  if (tail.size() == 32) {
    std::memcpy(blocks, tail.data(), 32);
  } else if (tail.size() > 16) {
    std::memcpy(blocks, tail.data(), tail.size() - 16);
    std::memcpy(blocks + 16, tail.data() + tail.size() - 16, 16);
  } else {
    std::memcpy(blocks, tail.data(), tail.size());
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::uint8_t encrypted[32];
  int written = 0;
  EVP_EncryptUpdate(ctx, encrypted, &written, blocks, 32);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), encrypted, encrypted + 32);
  return out;
}

TEST_F(DeviceIdTest, FingerprintValuesAndDigest) {
  facts_->cpus = system_facts::CpuFacts{{{"Test CPU", 3'400'000'000ULL}, {"Test CPU", 0}}, 1u};
  facts_->route_mac = system_facts::DefaultRouteMac{"eth0", "a1:b2:c3:d4:e5:f6"};
  Config::set_id("123456789");
  const auto& info = fingerprint_info().values;
  EXPECT_EQ(info.at("eol"), "\n");
  EXPECT_EQ(info.at("brand"), "Test CPU");
  EXPECT_EQ(info.at("speed_max"), "3400");
  EXPECT_EQ(info.at("cores"), "2");
  EXPECT_EQ(info.at("physical_cores"), "1");
  EXPECT_EQ(info.at("mem_total"), "0");
  EXPECT_EQ(info.at("platform"), "macos");
  EXPECT_EQ(info.at("arch"), "x86_64");
  EXPECT_EQ(info.at("id"), "123456789       ");
  EXPECT_EQ(info.at("addr"), "a1b2c3d4e5f60000");

  const std::vector<std::string> all = {"eol", "endianness", "brand", "speed_max", "cores", "physical_cores",
                                        "mem_total", "platform", "arch", "id", "addr"};
  std::string joined;
  for (const auto& name : all) joined += info.at(name);
  const std::uint8_t key[16] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', '-', 'F', 'P', '-', 'K', 'e', 'y', '0', '1'};
  const velmora::Bytes digest = hash_fingerprint_parts(all);
  ASSERT_EQ(digest.size(), 96u);
  EXPECT_EQ(digest, reference_fingerprint(joined, key));
  EXPECT_EQ(hash_fingerprint_parts({}), reference_fingerprint("", key));
  EXPECT_EQ(hash_fingerprint_parts({"unknown"}).size(), 64u);
  EXPECT_EQ(hash_fingerprint_parts({"id", "addr"}), reference_fingerprint(info.at("id") + info.at("addr"), key));
  EXPECT_EQ(hash_fingerprint_parts({"arch"}), reference_fingerprint("x86_64", key));
  EXPECT_EQ(hash_fingerprint_parts({"arch", "platform", "id"}), reference_fingerprint("x86_64macos123456789       ", key));
  // A later change of the id does not reach the snapshot.
  Config::set_id("999");
  EXPECT_EQ(hash_fingerprint_parts(all), digest);
}

// The fingerprint as Python's hashlib and cryptography compute it from the joined values, over name lists whose
// values join to 0, 1, 2, 16, 17, 30, 32 and 33 bytes and to the whole list of the version check.
TEST_F(DeviceIdTest, FingerprintsAsPythonComputesThem) {
  facts_->cpus = system_facts::CpuFacts{{{"Test CPU \xC3\xA9", 2'000'000'000ULL}}, 4u};
  facts_->route_mac = system_facts::DefaultRouteMac{"eth0", "a1:b2:c3:d4:e5:f6"};
  Config::set_id("12345");
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"unknown", "ID"},
      {"eol"},
      {"eol", "eol"},
      {"id"},
      {"id", "eol"},
      {"id", "arch", "platform", "endianness", "eol"},
      {"id", "addr"},
      {"eol", "id", "addr"},
      {"eol", "endianness", "brand", "speed_max", "cores", "physical_cores", "mem_total", "platform", "arch", "id",
       "addr"},
  };
  const auto& info = fingerprint_info().values;
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& names : lists) {
    std::string joined;
    for (const auto& name : names) {
      if (auto it = info.find(name); it != info.end()) joined += it->second;
    }
    cases.push_back({{"joined", to_hex(joined)}, {"ours", to_hex(hash_fingerprint_parts(names))}});
  }
  auto python = velmora::testing::run_python(
      "import hashlib, json, sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "key = b'Velmora-FP-Key01'\n"
      "def aes(block):\n"
      "    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()\n"
      "    return e.update(block) + e.finalize()\n"
      "def fingerprint(s):\n"
      "    head, tail = (s[:-32], s[-32:]) if len(s) > 32 else (b'', s)\n"
      "    out = hashlib.sha512(head).digest()\n"
      "    if not tail:\n"
      "        return out\n"
      "    if len(tail) > 16:\n"
      "        a, b = tail[:-16].ljust(16, b'\\0'), tail[-16:]\n"
      "    else:\n"
      "        a, b = tail.ljust(16, b'\\0'), bytes(16)\n"
      "    return out + aes(a) + aes(b)\n"
      "cases = json.load(sys.stdin)\n"
      "print(json.dumps([fingerprint(bytes.fromhex(c['joined'])).hex() for c in cases]))\n",
      {}, cases.dump());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const auto expected = nlohmann::json::parse(python.out);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i]["ours"], expected[i]) << "joined " << cases[i]["joined"];
  }
}

TEST_F(DeviceIdTest, FingerprintWithoutAddressesAndWithALongId) {
  facts_->links = std::vector<system_facts::LinkLayerAddress>{};
  Config::set_id("abcdefghijklmnopqrst");
  EXPECT_EQ(fingerprint_info().values.at("addr"), "0000000000000000");
  EXPECT_EQ(fingerprint_info().values.at("id"), "abcdefghijklmnop");
  EXPECT_EQ(fingerprint_info().values.at("brand"), "");
  EXPECT_EQ(fingerprint_info().values.at("cores"), "0");
}

TEST_F(DeviceIdTest, FingerprintFallsBackToTheInterfaceAddress) {
  facts_->links = std::vector<system_facts::LinkLayerAddress>{{"eth0", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}}};
  EXPECT_EQ(fingerprint_info().values.at("addr"), "0A1B2C3D4E5F0000");
}

}  // namespace
}  // namespace service::config::testing
