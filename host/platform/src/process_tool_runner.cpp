#include "velmora/host/platform/process_tool_runner.hpp"

#include "velmora/process/run.hpp"
#include "velmora/process/tool_directory.hpp"

namespace velmora::host {

std::filesystem::path ProcessToolRunner::resolve(const std::string& executable) const {
  return velmora::process::resolve_tool(executable, tool_folder_, velmora::process::ToolLookup::kFolderOnly);
}

Result<std::string, UpdateError> ProcessToolRunner::run(const std::string& executable,
                                                        const std::vector<std::string>& arguments) {
  velmora::process::Command command;
  command.program = resolve(executable).string();
  command.arguments = arguments;
  auto ran = velmora::process::run(command);
  if (!ran) {
    // An exit that cannot be read is no pass: with SIGCHLD ignored (inherited from the parent that started the
    // app) the kernel reaps the tool itself.
    if (ran.error().kind == velmora::process::ErrorKind::kStatusUnknown) return err(UpdateError::of(UpdateFailure::kInstaller));
    return err(UpdateError::system(ran.error().message));
  }
  if (ran->status != 0) return err(UpdateError::of(UpdateFailure::kInstaller));
  return std::move(ran->out);
}

}  // namespace velmora::host
