#pragma once
// The list model behind one peer tab: the peers of one source (the core's recent sessions, favourites and
// discovered peers, or the account's accessible devices and current address book), replaced by the source's load
// event and marked online or offline by the core's answers to online queries. The views listen to it and read
// `peers`, `ids` and `lastEvent`. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::models {

// The kind of the last change of a list.
enum class UpdateEvent { load, online };

class Peers {
 public:
  // Gives the source's current list (the account models' own lists); none: the load event's "peers" are read.
  using Provider = std::function<std::vector<common::rvks::Peer>()>;

  // Registers for the online answers and for `loadEventName` under `sourceName`, keeping a handler a list of the
  // same source registered first (that one then hears the events). Null `ffi`: no registration (the events are
  // handed to onEvent directly).
  Peers(PlatformFFI* ffi, Provider provider, std::string loadEventName, std::string sourceName,
        std::function<void(const std::string&)> log = {});
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  const std::string& sourceName() const { return sourceName_; }
  const std::string& loadEventName() const { return loadEventName_; }
  const std::vector<common::rvks::Peer>& peers() const { return peers_; }
  const std::vector<std::string>& ids() const { return ids_; }
  UpdateEvent lastEvent() const { return lastEvent_; }

  // Listeners hear every change (a load, or online flags that changed).
  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

  // The two events, as the registered handlers run them.
  void updatePeers(const runtime::Value::Map& event);
  void updateOnlineState(const runtime::Value::Map& event);

 private:
  PlatformFFI* ffi_;
  Provider provider_;
  std::string loadEventName_;
  std::string sourceName_;
  std::function<void(const std::string&)> log_;
  std::vector<common::rvks::Peer> peers_;
  std::vector<std::string> ids_;
  UpdateEvent lastEvent_ = UpdateEvent::load;
  runtime::Observable<int> changed_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The peers of a load event's "peers" text: empty for an empty text; a text that is not a JSON list of peer
// objects gives none, with the reason. Outside input (the core's event): a fuzz target reads it.
velmora::Result<std::vector<common::rvks::Peer>, std::string> decode_peers(const std::string& text);

// The ids of a comma-separated list as the core sends them ("" is one empty id).
std::vector<std::string> split_ids(const std::string& text);

}  // namespace velmora::ui::models
