// The account caches the core keeps in files (outside input: anything may have written them) and the legacy book
// the server sends: the device-group cache, the address-book cache and the legacy book document. Nothing may crash;
// a group cache that reads is written back in a form that reads again.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/ab_model.hpp"
#include "velmora/ui/models/group_model.hpp"

namespace {

// A book alone: the legacy book's document reader needs no model.
class NoModel final : public velmora::ui::models::AbHost {
 public:
  int64_t maxPeerOneAb() const override { return 0; }
  std::string currentBookName() const override { return {}; }
  void saveCache() override {}
  void refreshTab() override {}
  std::vector<velmora::ui::common::rvks::Peer> groupPeers() const override { return {}; }
  bool isLogin() const override { return false; }
  velmora::ui::runtime::Task<void> expireLogin() override { co_return; }
  std::vector<std::string> currentSelectedTags() const override { return {}; }
  void setCurrentSelectedTags(std::vector<std::string>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto groups = read_group_cache(text)) VELMORA_FUZZ_CHECK(read_group_cache(write_group_cache(*groups)).has_value());
  (void)read_ab_cache(text);
  NoModel host;
  LegacyAb book(AccountEnv{}, host);
  book.licensedDevices = size % 3;
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!document.is_discarded() && book.deserialize(document)) {
    VELMORA_FUZZ_CHECK(book.peers.get().size() <= 2 || book.licensedDevices == 0);
    (void)book.serialize();
  }
  return 0;
}
