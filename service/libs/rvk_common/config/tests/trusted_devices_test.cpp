// The trusted-device list: its JSON text against Python's json.dumps, expiry, and its protected storage.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "oracle_util.hpp"
#include "service/config/protection.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;

constexpr std::int64_t kFuture = 9'000'000'000'000;  // year 2255

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TrustedDevicesTest : public StoreTest {
 protected:
  // Stores a list text as another process would have: protected JSON in Config2.
  void store_json(const std::string& json) {
    Config2 record = Config2::get();
    record.trusted_devices = protect_text(json, kMaxTrustedDevicesText);
    Config2::set(record);
  }
};

TEST_F(TrustedDevicesTest, JsonEqualsPythonsCompactDumps) {
  const std::vector<TrustedDevice> devices = {
      {{0, 1, 255}, -5, "123456789", "Mac \"quoted\" back\\slash", "Mac OS"},
      {{}, kFuture, "ctl\b\f\n\r\t\x01\x1f\x7f", "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x80\xA8 \xF0\x9F\x98\x80", ""},
  };
  std::vector<std::string> args;
  for (const auto& d : devices) {
    args.push_back(to_hex(d.hwid) + "," + std::to_string(d.time) + "," + to_hex(d.id) + "," + to_hex(d.name) + "," +
                   to_hex(d.platform));
  }
  auto python = velmora::testing::run_oracle("trusted_json.py", args);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(trusted_devices_to_json(devices), python.out);
  EXPECT_EQ(trusted_devices_to_json({}), "[]");
  EXPECT_EQ(trusted_devices_from_json(python.out), devices);
}

TEST_F(TrustedDevicesTest, ReadingAcceptsOtherShapesAndRefusesBrokenOnes) {
  auto object_form = trusted_devices_from_json(
      " [ {\"platform\":\"p\",\"name\":\"n\",\"extra\":[1],\"id\":\"i\",\"time\":7,\"hwid\":\"ab\"} ] ");
  ASSERT_TRUE(object_form);
  EXPECT_EQ(object_form->at(0), (TrustedDevice{{'a', 'b'}, 7, "i", "n", "p"}));
  auto array_form = trusted_devices_from_json("[[[1,2],7,\"i\",\"n\",\"p\"]]");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->at(0), (TrustedDevice{{1, 2}, 7, "i", "n", "p"}));
  for (const char* broken : {"[[[1],7,\"i\",\"n\"]]", "[{\"hwid\":[],\"time\":1,\"id\":\"i\",\"name\":\"n\"}]",
                             "[{\"hwid\":[],\"time\":1,\"id\":\"i\",\"id\":\"j\",\"name\":\"n\",\"platform\":\"p\"}]",
                             "[{\"hwid\":[256],\"time\":1,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]",
                             "[{\"hwid\":[],\"time\":1.5,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]",
                             "[] x", "{}", ""}) {
    EXPECT_FALSE(trusted_devices_from_json(broken)) << broken;
  }
}

// The stored text nests at most 127 levels (a list needs three): deeper is refused as broken, and a megabyte of
// nested arrays reads as no list instead of overflowing the stack.
TEST_F(TrustedDevicesTest, DeeplyNestedTextsAreRefused) {
  const auto with_extra_depth = [](std::size_t levels) {
    return "[{\"extra\":" + std::string(levels, '[') + std::string(levels, ']') +
           ",\"hwid\":[],\"time\":1,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]";
  };
  EXPECT_TRUE(trusted_devices_from_json(with_extra_depth(125)));
  EXPECT_FALSE(trusted_devices_from_json(with_extra_depth(126)));
  const std::string deep = std::string(kMaxTrustedDevicesText / 2, '[') + std::string(kMaxTrustedDevicesText / 2, ']');
  EXPECT_FALSE(trusted_devices_from_json(deep));
}

TEST_F(TrustedDevicesTest, ExpiryBoundary) {
  const std::int64_t now = 100'000'000'000;
  EXPECT_FALSE(is_trusted_device_expired(TrustedDevice{{}, now - kTrustedDeviceLifetimeMs, "", "", ""}, now));
  EXPECT_TRUE(is_trusted_device_expired(TrustedDevice{{}, now - kTrustedDeviceLifetimeMs - 1, "", "", ""}, now));
  EXPECT_FALSE(is_trusted_device_expired(TrustedDevice{{}, INT64_MAX, "", "", ""}, now));
}

TEST_F(TrustedDevicesTest, StoresAreProtectedAndFresh) {
  Config::set_trusted_devices({});
  const std::string first = Config2::get().trusted_devices;
  EXPECT_EQ(first.size(), 62u);
  EXPECT_EQ(unprotect_text(first).text, "[]");
  Config::set_trusted_devices({});
  EXPECT_NE(Config2::get().trusted_devices, first);
  EXPECT_EQ(Config::get_trusted_devices_text(), "[]");
  EXPECT_EQ(Config2::load().trusted_devices, Config2::get().trusted_devices);
}

TEST_F(TrustedDevicesTest, ExpiredEntriesLeaveAtTheFirstRead) {
  const std::int64_t fresh = now_ms();
  store_json(trusted_devices_to_json({{{1}, 1000, "old", "", ""}, {{2}, fresh, "new", "", ""}}));
  const auto devices = Config::get_trusted_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "new");
  EXPECT_EQ(unprotect_text(Config2::load().trusted_devices).text, trusted_devices_to_json(devices));
  Config::set_trusted_devices({{{3}, 1000, "old", "", ""}});
  EXPECT_EQ(unprotect_text(Config2::load().trusted_devices).text, "[]");
  EXPECT_TRUE(Config::get_trusted_devices().empty());
}

TEST_F(TrustedDevicesTest, RemovingStoresAgainEvenWithoutAMatch) {
  Config::set_trusted_devices({{{1}, kFuture, "a", "", ""}, {{2}, kFuture, "b", "", ""}, {{1}, kFuture, "c", "", ""}});
  Config::remove_trusted_devices({{1}});
  const auto left = Config::get_trusted_devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "b");
  const std::string before = Config2::get().trusted_devices;
  Config::remove_trusted_devices({{9}});
  EXPECT_NE(Config2::get().trusted_devices, before);
  EXPECT_EQ(Config::get_trusted_devices(), left);
}

TEST_F(TrustedDevicesTest, ABrokenOrForeignListReadsEmpty) {
  store_json("[{\"hwid\":[],\"time\":1,\"id\":\"i\",\"name\":\"n\"}]");
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  restart_process();
  Config2 record = Config2::get();
  record.trusted_devices = oracle_line("nacl_fields.py", {"seal", to_hex("another machine"), to_hex("[]")});
  Config2::set(record);
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  // The cache stays not loaded: a list stored afterwards through the whole record is read.
  record.trusted_devices = protect_text(trusted_devices_to_json({{{5}, kFuture, "later", "", ""}}), kMaxTrustedDevicesText);
  Config2::set(record);
  ASSERT_EQ(Config::get_trusted_devices().size(), 1u);
}

// System facts that run a step once, the next time the machine UUID is asked for, and otherwise answer as the fake.
class FactsWithUuidStep final : public system_facts::SystemFacts {
 public:
  explicit FactsWithUuidStep(std::shared_ptr<system_facts::FakeSystemFacts> fake) : fake_(std::move(fake)) {}
  std::function<void()> step;

  std::optional<std::string> home_from_environment() override { return fake_->home_from_environment(); }
  system_facts::SystemResult<std::filesystem::path> home_of_real_user() override { return fake_->home_of_real_user(); }
  std::uint32_t effective_uid() override { return fake_->effective_uid(); }
  system_facts::SystemResult<std::string> effective_user_name() override { return fake_->effective_user_name(); }
  system_facts::SystemResult<std::string> executable_path() override { return fake_->executable_path(); }
  system_facts::SystemResult<std::string> machine_uuid() override {
    if (auto once = std::exchange(step, nullptr)) once();
    return fake_->machine_uuid();
  }
  system_facts::SystemResult<std::vector<system_facts::LinkLayerAddress>> link_layer_addresses() override {
    return fake_->link_layer_addresses();
  }
  system_facts::SystemResult<std::string> host_name() override { return fake_->host_name(); }
  system_facts::SystemResult<system_facts::DefaultRouteMac> default_route_mac_address() override {
    return fake_->default_route_mac_address();
  }
  system_facts::CpuFacts cpu_facts() override { return fake_->cpu_facts(); }
  std::optional<std::string> argument_zero() override { return fake_->argument_zero(); }

 private:
  std::shared_ptr<system_facts::FakeSystemFacts> fake_;
};

// The first read of the list copies the stored text, and before it has put what it read into the cache the list
// is cleared (as a new permanent password does). The cleared list is what every later read answers, as the file
// holds; the list read before the clearing is not put back into the cache.
TEST_F(TrustedDevicesTest, AListStoredDuringTheFirstReadIsTheOneKept) {
  // The machine UUID cannot be read, so every open and seal asks for it again: the step runs inside the first read,
  // after its copy of the stored text.
  facts_->uuid = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::NotFound, "no uuid"});
  store_json("[{\"hwid\":[1],\"time\":" + std::to_string(kFuture) + ",\"id\":\"a\",\"name\":\"n\",\"platform\":\"p\"}]");
  auto facts = std::make_shared<FactsWithUuidStep>(facts_);
  facts->step = [] { Config::set_trusted_devices({}); };
  system_facts::set_system_facts(facts);
  Config::get_trusted_devices();
  EXPECT_EQ(facts->step, nullptr);  // the clearing ran inside that read
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_EQ(unprotect_text(Config2::load().trusted_devices).text, "[]");
  system_facts::set_system_facts(facts_);
}

// Another process trusts a device and hands its whole second record over (configuration synchronisation) after
// this process has read the list: the list it handed over is the one read from then on, and removing a device of
// the earlier list keeps the one the other process added. The list read before was kept instead, so that removal
// stored the earlier list without the added device over it.
TEST_F(TrustedDevicesTest, AListSynchronisedFromAnotherProcessIsTheOneRead) {
  const TrustedDevice first{{1}, kFuture, "first", "", ""};
  const TrustedDevice added{{2}, kFuture, "added", "", ""};
  auto listed = [] { return trusted_devices_to_json(Config::get_trusted_devices()); };
  Config::set_trusted_devices({first});
  ASSERT_EQ(listed(), trusted_devices_to_json({first}));
  store_json(trusted_devices_to_json({first, added}));
  EXPECT_EQ(Config::get_trusted_devices_text(), trusted_devices_to_json({first, added}));
  Config::remove_trusted_devices({{1}});
  EXPECT_EQ(listed(), trusted_devices_to_json({added}));
  EXPECT_EQ(unprotect_text(Config2::load().trusted_devices).text, trusted_devices_to_json({added}));
  // A record handed over with the list this process holds changes nothing of it.
  store_json(trusted_devices_to_json({added}));
  EXPECT_EQ(listed(), trusted_devices_to_json({added}));
}

TEST_F(TrustedDevicesTest, ATooLargeListIsNotStored) {
  Config::set_trusted_devices({{{1}, kFuture, "kept", "", ""}});
  const std::string before = Config2::get().trusted_devices;
  Config::set_trusted_devices({{{1}, kFuture, std::string(kMaxTrustedDevicesText, 'x'), "", ""}});
  EXPECT_TRUE(logs_.contains(Level::Error, "Trusted devices too large: "));
  EXPECT_EQ(Config2::get().trusted_devices, before);
  EXPECT_EQ(Config::get_trusted_devices().at(0).id, "kept");
}

}  // namespace
}  // namespace service::config::testing
