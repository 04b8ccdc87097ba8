#pragma once
// Where the stand-in core keeps its options: six families of text options, the empty text for "not set".
// Behind an interface so that the configuration store the core shares with the service can take its place.

#include <map>
#include <memory>
#include <string>

namespace parlane {

enum class OptionFamily { kMain, kLocal, kUi, kPeer, kPeerUi, kUserDefault };

class OptionsStore {
 public:
  virtual ~OptionsStore() = default;
  // `peer` is the peer id for the two per-peer families and ignored for the others.
  virtual std::string get(OptionFamily family, const std::string& peer, const std::string& key) const = 0;
  // Storing the empty text removes the option.
  virtual void set(OptionFamily family, const std::string& peer, const std::string& key, const std::string& value) = 0;
  virtual std::map<std::string, std::string> all(OptionFamily family, const std::string& peer) const = 0;
};

// Keeps the options in memory for the life of the process.
class InMemoryOptionsStore final : public OptionsStore {
 public:
  std::string get(OptionFamily family, const std::string& peer, const std::string& key) const override;
  void set(OptionFamily family, const std::string& peer, const std::string& key, const std::string& value) override;
  std::map<std::string, std::string> all(OptionFamily family, const std::string& peer) const override;

 private:
  using Key = std::pair<int, std::string>;  // family and peer
  std::map<Key, std::map<std::string, std::string>> options_;
};

}  // namespace parlane
