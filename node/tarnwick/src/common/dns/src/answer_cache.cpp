/*
 * Reads the shortest time to live out of a raw DNS answer and uses it to expire entries in a
 * bounded map. Storing parses the answer before taking the mutex, and a lookup removes an expired
 * entry when it meets one. Each map entry pairs with one node of the recency list, so both are
 * added and removed under the same lock.
 */
#include "tarnwick/dns/answer_cache.hpp"

#include "dns_wire.hpp"
#include "velmora/base/byte_order.hpp"

#include <algorithm>
#include <chrono>

namespace tarnwick::dns {
namespace {

using wire::kHeaderSize;
using wire::skip_name;

}  // namespace

std::optional<std::uint32_t> answer_min_ttl(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t questions = velmora::load_be16(message.data() + 4);
  const std::uint16_t answers = velmora::load_be16(message.data() + 6);
  if (answers == 0) return std::nullopt;
  std::size_t at = kHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto end = skip_name(message, at);
    if (!end || *end + 4 > message.size()) return std::nullopt;
    at = *end + 4;
  }
  std::optional<std::uint32_t> shortest;
  for (std::uint16_t i = 0; i < answers; ++i) {
    auto end = skip_name(message, at);
    // Type, class, time to live and data length follow the name.
    if (!end || *end + 10 > message.size()) return std::nullopt;
    at = *end;
    const std::uint32_t ttl = velmora::load_be32(message.data() + at + 4);
    const std::uint16_t data_length = velmora::load_be16(message.data() + at + 8);
    at += 10;
    if (at + data_length > message.size()) return std::nullopt;
    at += data_length;
    // A time to live with the top bit set counts as 0 (RFC 2181 section 8).
    const std::uint32_t usable = (ttl & 0x80000000u) != 0 ? 0 : ttl;
    // Times to live of 300, 60 and 0x80000000 bring this to 300, 60, then 0, and store keeps
    // nothing.
    shortest = shortest ? std::min(*shortest, usable) : usable;
  }
  return shortest;
}

std::optional<velmora::Bytes> AnswerCache::find(const std::string& key, velmora::async::MonoTime now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry stored at second 100 with a time to live of 60 is already expired at 160.
  if (now >= it->second.expires) {
    erase(it);
    return std::nullopt;
  }
  // Splicing relinks the node without invalidating the entry's iterator to it.
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.answer;
}

void AnswerCache::store(const std::string& key, velmora::Bytes answer, velmora::async::MonoTime now) {
  auto ttl = answer_min_ttl(answer);
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  // A capacity of 0 must stop here, or the eviction loop would call back() on an empty list.
  if (capacity_ == 0 || !ttl || *ttl == 0) return;
  const auto expires = now + std::chrono::seconds(*ttl);
  while (entries_.size() >= capacity_) erase(entries_.find(uses_.back()));
  uses_.push_front(key);
  entries_.emplace(key, Entry{std::move(answer), expires, uses_.begin()});
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void AnswerCache::erase(std::map<std::string, Entry>::iterator it) {
  // The list node goes first because its iterator lives in the map entry.
  uses_.erase(it->second.use);
  entries_.erase(it);
}

}  // namespace tarnwick::dns
