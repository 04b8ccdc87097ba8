// The online answer's "onlines" and "offlines" texts (the bytes up to the first newline, and the rest) over any
// bytes: each id is a non-empty piece between commas, and applying them leaves a peer named in "onlines" online, one
// named only in "offlines" offline and every other as it was. The same bytes as a field text give a search text
// without crashing, and a peer whose alias is that text is found by it.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/all_peers_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::runtime::Value;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = bytes.find('\n');
  const std::string on = bytes.substr(0, newline);
  const std::string off = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
  const Value::Map event{{"onlines", Value(on)}, {"offlines", Value(off)}};
  const std::set<std::string> onlines = velmora::ui::models::onlineAnswerIds(event, "onlines");
  const std::set<std::string> offlines = velmora::ui::models::onlineAnswerIds(event, "offlines");
  for (const std::string& id : onlines) {
    VELMORA_FUZZ_CHECK(!id.empty() && id.find(',') == std::string::npos && on.find(id) != std::string::npos);
  }
  for (const std::string& id : offlines) {
    VELMORA_FUZZ_CHECK(!id.empty() && id.find(',') == std::string::npos && off.find(id) != std::string::npos);
  }

  std::vector<velmora::ui::common::rvks::Peer> peers;
  for (const auto* named : {&onlines, &offlines}) {
    for (const std::string& id : *named) {
      velmora::ui::common::rvks::Peer p;
      p.id = id;
      p.online = (id.size() % 2) == 0;
      peers.push_back(std::move(p));
    }
  }
  peers.push_back(velmora::ui::common::rvks::Peer{});
  const std::vector<velmora::ui::common::rvks::Peer> before = peers;
  (void)velmora::ui::models::updateAutocompletePeerOnlineStates(peers, offlines, onlines);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (onlines.count(peers[i].id) != 0) {
      VELMORA_FUZZ_CHECK(peers[i].online);
    } else if (offlines.count(peers[i].id) != 0) {
      VELMORA_FUZZ_CHECK(!peers[i].online);
    } else {
      VELMORA_FUZZ_CHECK(peers[i].online == before[i].online);
    }
  }
  VELMORA_FUZZ_CHECK(!velmora::ui::models::updateAutocompletePeerOnlineStates(peers, offlines, onlines));

  const std::string search = velmora::ui::models::autocompleteSearchText(bytes);
  velmora::ui::common::rvks::Peer named;
  named.alias = bytes;
  if (bytes.find(' ') == std::string::npos) {
    VELMORA_FUZZ_CHECK(velmora::ui::models::autocompleteMatches(named, search));
  }
  return 0;
}
