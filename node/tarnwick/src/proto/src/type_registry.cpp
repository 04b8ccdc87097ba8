#include "tarnwick/proto/type_registry.hpp"

namespace tarnwick::proto {
namespace {

// Constant-initialised, so they are ready before any registration runs, whatever the order of static init.
constinit std::atomic<DecoderEntry*> decoder_head{nullptr};
constinit std::atomic<JsonReaderEntry*> json_reader_head{nullptr};

template <class Entry>
void push(std::atomic<Entry*>& head, Entry& entry) {
  Entry* current = head.load(std::memory_order_relaxed);
  do {
    entry.next = current;
  } while (!head.compare_exchange_weak(current, &entry, std::memory_order_release, std::memory_order_relaxed));
}

template <class Entry>
Entry* find(const std::atomic<Entry*>& head, std::string_view type_url) {
  for (Entry* e = head.load(std::memory_order_acquire); e != nullptr; e = e->next) {
    if (e->type_url == type_url) return e;
  }
  return nullptr;
}

}  // namespace

void register_decoder(DecoderEntry& entry) { push(decoder_head, entry); }
void register_json_reader(JsonReaderEntry& entry) { push(json_reader_head, entry); }

BoxedDecoder find_decoder(std::string_view type_url) {
  (void)detail::registered_type_count();
  DecoderEntry* e = find(decoder_head, type_url);
  return e != nullptr ? e->decode : nullptr;
}

BoxedJsonReader find_json_reader(std::string_view type_url) {
  (void)detail::registered_type_count();
  JsonReaderEntry* e = find(json_reader_head, type_url);
  return e != nullptr ? e->read : nullptr;
}

}  // namespace tarnwick::proto
