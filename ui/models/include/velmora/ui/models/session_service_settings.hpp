#pragma once
// What the settings pages read and change of the services inside sessions: the folder recordings are saved in
// (general settings) and RDP session sharing (safety settings, whose check box this platform hides).

#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

struct RecordingDirectory {
  std::string path;     // empty when the core named none
  bool exists = false;  // the page marks a folder that is not there
};

// The recordings folder of this user (the page never asks for the root service's).
RecordingDirectory recordingDirectory(bridge::ParlaneImpl& core);

// Whether this computer's RDP sessions are shared; false when the core cannot say.
bool isShareRdp(bridge::ParlaneImpl& core);
// Changes it and answers the value read back once the core has completed the change (the page redraws with it).
runtime::Task<bool> setShareRdp(bridge::ParlaneImpl& core, bool enable);

}  // namespace velmora::ui::models
