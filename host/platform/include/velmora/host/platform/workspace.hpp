#pragma once
// The system's way of opening an application: here a new instance of the app found at a bundle path.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::host {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the application at `bundle` as a new instance; `done` receives none on success or the system's
  // description of the error, on any thread.
  virtual void open_application(const std::filesystem::path& bundle,
                                std::function<void(std::optional<std::string> error)> done) = 0;
};

}  // namespace velmora::host
