#pragma once
// The resolver's answer cache: raw answers kept for the shortest time to live of their records, at most a fixed
// number of them (the least recently used goes first). Answers whose records all have a time to live of 0, and
// answers without records, are not kept. Safe to use from any thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "velmora/async/clock.hpp"
#include "velmora/base/bytes.hpp"

namespace tarnwick::dns {

// The shortest time to live, in seconds, of the records in the answer section of a raw DNS message; nothing for a
// message that does not parse or has no answer records. It reads outside input and never trusts its lengths.
std::optional<std::uint32_t> answer_min_ttl(std::span<const std::uint8_t> message);

class AnswerCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  explicit AnswerCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::optional<velmora::Bytes> find(const std::string& key, velmora::async::MonoTime now);
  // Keeps `answer` for its shortest time to live from `now`, when it has one above 0; any earlier answer under
  // the key goes.
  void store(const std::string& key, velmora::Bytes answer, velmora::async::MonoTime now);
  std::size_t size() const;

 private:
  struct Entry {
    velmora::Bytes answer;
    velmora::async::MonoTime expires;
    std::list<std::string>::iterator use;
  };
  void erase(std::map<std::string, Entry>::iterator it);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  // Most recently used first.
  std::list<std::string> uses_;
};

}  // namespace tarnwick::dns
