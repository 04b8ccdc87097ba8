// The connection manager's file-action log over any report: the first byte picks the member ("transfer", "remove",
// "create_dir", "rename"), the rest is its JSON text, sent to client 1 (whose log exists) or, when it names another
// connection, dropped. Whatever arrives, a transfer entry never shows more done than its size, the log only grows by
// at most the records of a report (or shrinks by folded deletions), and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/models/cm_file_model.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui;
  if (size == 0) return 0;
  static const char* const kMembers[] = {"transfer", "remove", "create_dir", "rename"};
  const std::string member = kMembers[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kConnectionManager, {}, {}};
  models::CmFileModel files(context, {});
  files.updateCurrentClientId(1);
  scheduler.run_pending();
  // Twice, so that the second report meets the entries of the first.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = files.logOf(1)->get().size();
    files.onFileTransferLog(models::Json{{"name", "cm_file_transfer_log"}, {member, text}});
    const auto& entries = files.logOf(1)->get();
    const models::Json parsed = models::Json::parse(text, nullptr, false);
    const std::size_t records = member == "transfer" && parsed.is_array() ? parsed.size() : 1;
    VELMORA_FUZZ_CHECK(entries.size() <= before + records);
    for (const models::CmFileLog& entry : entries) {
      if (entry.action == models::CmFileAction::remoteToLocal || entry.action == models::CmFileAction::localToRemote) {
        VELMORA_FUZZ_CHECK(entry.finishedSize <= entry.totalSize);
      }
    }
    scheduler.advance(std::chrono::milliseconds(1000));
  }
  return 0;
}
