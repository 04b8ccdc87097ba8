#pragma once
// Opens an app bundle as a new instance by starting the executable its Info.plist names
// (Contents/MacOS/<CFBundleExecutable>) as a process of its own session, detached from this one.

#include "velmora/host/platform/workspace.hpp"

namespace velmora::host {

class ProcessWorkspace final : public Workspace {
 public:
  void open_application(const std::filesystem::path& bundle,
                        std::function<void(std::optional<std::string> error)> done) override;
};

}  // namespace velmora::host
