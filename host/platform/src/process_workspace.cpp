#include "velmora/host/platform/process_workspace.hpp"

#include <fstream>
#include <sstream>

#include "velmora/host/app/property_list.hpp"
#include "velmora/process/run.hpp"

namespace velmora::host {

void ProcessWorkspace::open_application(const std::filesystem::path& bundle,
                                        std::function<void(std::optional<std::string> error)> done) {
  std::string executable_name = bundle.stem().string();
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (auto plist = parse_property_list(text.str())) {
    const PlistValue* name = plist->find("CFBundleExecutable");
    if (name != nullptr && name->as_string() != nullptr && !name->as_string()->empty() &&
        name->as_string()->find('/') == std::string::npos) {
      executable_name = *name->as_string();
    }
  }
  const std::string program = (bundle / "Contents" / "MacOS" / executable_name).string();

  // The new instance outlives nothing of ours; its exit is collected so that it leaves no zombie.
  velmora::process::Command command;
  command.program = program;
  command.out = velmora::process::Output::kDiscard;
  command.new_session = true;
  if (auto started = velmora::process::start_detached(command); !started) {
    done(started.error().message);
    return;
  }
  done(std::nullopt);
}

}  // namespace velmora::host
