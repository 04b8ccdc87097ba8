// The job events a peer sends to the file side of a session ("job_progress", "job_done", "job_error",
// "update_folder_files", "file_dir", "empty_dirs"), one per line over any text, against rows of every kind, in a
// window without a core: nothing crashes, no event adds a row, and every row's texts can still be made.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/file_transfer_model.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

using namespace velmora::ui;

namespace {

std::string text_of(const nlohmann::json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  env.scheduler = &scheduler;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kFileTransfer, {}, {}};
  {
    models::FileTransferModel files(context, bridge::SessionId("3b241101-e2bb-4255-8caf-4136c566a962"));
    // Without a core the ids come from the model's own counter: 1 to 4.
    files.addTransferJob("/t", 100, false);
    files.addDeleteFileJob("/f", 5, true);
    files.addDeleteDirJob("/d", 0, true, 3);
    files.addTransferJob("/r", 0, true);
    const std::size_t rows = files.jobRows().size();
    auto result = files.nextJobResult(2);  // a removal step of the second row waiting for the next word
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const nlohmann::json event = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      start = end + 1;
      if (event.is_discarded() || !event.is_object()) continue;
      const std::string name = text_of(event, "name");
      const std::string id = text_of(event, "id");
      const std::string fileNum = text_of(event, "file_num");
      const bool hasNum = event.contains("file_num");
      if (name == "job_progress") {
        files.handleJobProgress(id, fileNum, text_of(event, "finished_size"), text_of(event, "speed"));
      } else if (name == "job_done") {
        (void)files.handleJobDone(id, hasNum ? std::optional<std::string_view>(fileNum) : std::nullopt,
                                  text_of(event, "speed"));
      } else if (name == "job_error") {
        files.handleJobError(id, text_of(event, "err"), hasNum ? std::optional<std::string_view>(fileNum) : std::nullopt);
      } else if (name == "update_folder_files") {
        files.updateFolderFiles(text_of(event, "info"));
      } else if (name == "file_dir") {
        files.handleFileDir(text_of(event, "value"), text_of(event, "is_local"));
      } else if (name == "empty_dirs") {
        files.handleEmptyDirs(text_of(event, "value"));
      }
      scheduler.run_pending();
    }
    scheduler.advance(std::chrono::seconds(6));
    VELMORA_FUZZ_CHECK(files.jobRows().size() == rows);
    const auto same = [](const std::string& s) { return s; };
    for (const models::TransferJob* job : files.jobRows()) {
      const std::string percent = models::jobPercentText(*job);
      VELMORA_FUZZ_CHECK(!percent.empty() && percent.back() == '%');
      (void)models::jobStatus(*job, same);
    }
  }
  scheduler.run_pending();
  return 0;
}
