// Transfer snapshots over any text: a text the decoder takes is a JSON array to the parser too, every record it
// keeps is an object of that array, and merging it (twice, the second time later) keeps the list's limits and
// gives every kept task a view that is an object whose phase is a text or null.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

class NoCore final : public velmora::ui::models::VelmoraTransferCore {
 public:
  velmora::ui::runtime::Task<std::optional<std::string>> getCommon(std::string) override { co_return std::nullopt; }
  velmora::ui::runtime::Task<bool> setCommon(std::string, std::string) override { co_return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto records = decodeTransferSnapshot(text);
  const Json parsed = Json::parse(text.empty() ? std::string("[]") : text, nullptr, false);
  if (!records) return 0;
  VELMORA_FUZZ_CHECK(!parsed.is_discarded() && parsed.is_array());
  VELMORA_FUZZ_CHECK(records->size() <= parsed.size());
  for (const Json& record : *records) VELMORA_FUZZ_CHECK(record.is_object());
  velmora::ui::runtime::ManualScheduler scheduler;
  VelmoraTransfers model(scheduler, std::make_unique<NoCore>());
  model.acceptSnapshot(*records);
  scheduler.advance(std::chrono::milliseconds(3500));
  model.acceptSnapshot(*records);
  std::size_t finished = 0;
  for (const VelmoraTransferTask& task : model.tasks()) {
    finished += task.terminal() ? 1 : 0;
    const Json shown = task.view();
    VELMORA_FUZZ_CHECK(shown.is_object());
    VELMORA_FUZZ_CHECK(!shown.contains("phase") || shown.at("phase").is_string() || shown.at("phase").is_null());
    (void)task.key();
    (void)task.total();
  }
  VELMORA_FUZZ_CHECK(model.tasks().size() <= kTransferMaxTasks && finished <= kTransferMaxFinished);
  scheduler.advance(std::chrono::milliseconds(6000));
  return 0;
}
