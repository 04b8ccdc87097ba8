#pragma once
// The loopback peer's product side: what a session's remote Mac reports of itself (platform, capability flags,
// its screens and the ones the product added, its workspaces) and the drops this core copies into the folder
// that stands for the remote side. Off until the backdoor makes a session's peer a product Mac
// (`parlane_test_velmora_peer`) or the loopback picture runs with PARLANE_VELMORA_PEER=1; while off, every product
// request of the session is answered with an error.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::platform::parlane {

struct VelmoraPeerDisplay {
  int64_t id = 0;  // the product display id ("velmora_display_id")
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct VelmoraPeerSide {
  bool active = false;
  std::string platform = "Mac OS";
  // The capability flags and other platform additions; "velmora_owned_displays" is made from `owned`.
  nlohmann::json additions = nlohmann::json::object();
  std::vector<VelmoraPeerDisplay> displays;
  std::vector<int64_t> owned;  // ids of the screens the product added, in the order they were added
  int64_t next_id = 100;
  std::vector<std::string> workspaces{"space-1", "space-2", "space-3"};
  std::size_t workspace = 0;
  // "answer": display requests are answered; "silent": they never are.
  std::string display_replies = "answer";
  // "move": moves happen; "stay": the peer answers but stays; "silent": workspace requests are never answered.
  std::string workspace_moves = "move";
};

// One drop being copied, and what "velmora-file-progress" lists of it.
struct VelmoraDropTask {
  std::string key;  // the record's key; its owner is "core"
  std::string session_id;
  std::string peer_id;
  int64_t job = 0;
  std::string name;
  std::string phase = "preparing";
  int64_t sequence = 1;
  int64_t total = 0;
  int64_t done = 0;
  int64_t items = 0;
  int64_t completed_items = 0;
  std::string detail;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::platform::parlane
