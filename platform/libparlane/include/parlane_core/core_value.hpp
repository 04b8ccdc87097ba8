#pragma once
// The stand-in core's own value model, and its translation into the native message objects it posts and returns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "parlane/wire_abi.h"

namespace velmora::platform::parlane {

struct CoreValue;
using CoreList = std::vector<CoreValue>;

// Bytes the receiver copies.
struct Bytes {
  std::vector<uint8_t> data;
};
// 32-bit integers sent as a typed buffer.
struct Int32s {
  std::vector<int32_t> data;
};
// Bytes the receiver borrows: posted as an external buffer whose release is counted (see counters.hpp).
struct ExternalBytes {
  std::vector<uint8_t> data;
};

struct CoreValue {
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, CoreList, Bytes, Int32s, ExternalBytes> v;

  CoreValue() = default;
  CoreValue(bool b) : v(b) {}                       // NOLINT: implicit by design
  CoreValue(int32_t i) : v(i) {}                    // NOLINT
  CoreValue(int64_t i) : v(i) {}                    // NOLINT
  CoreValue(double d) : v(d) {}                     // NOLINT
  CoreValue(std::string s) : v(std::move(s)) {}     // NOLINT
  CoreValue(const char* s) : v(std::string(s)) {}   // NOLINT
  CoreValue(CoreList l) : v(std::move(l)) {}        // NOLINT
  CoreValue(Bytes b) : v(std::move(b)) {}           // NOLINT
  CoreValue(Int32s i) : v(std::move(i)) {}          // NOLINT
  CoreValue(ExternalBytes b) : v(std::move(b)) {}   // NOLINT

  static CoreValue null() { return {}; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
};

// A message object tree allocated from a CoreValue; frees the whole tree (but never the data of an external buffer
// that was handed over) when destroyed.
class CObjectTree {
 public:
  explicit CObjectTree(const CoreValue& value);
  ~CObjectTree();
  CObjectTree(const CObjectTree&) = delete;
  CObjectTree& operator=(const CObjectTree&) = delete;

  WireCObject* root() { return root_; }
  // Gives up the tree without freeing it (a WireSyncReturn freed later by free_cobject_tree).
  WireCObject* release();
  // After a successful post the receiver owns the external buffers: they must not be released here.
  void external_buffers_handed_over() { external_handed_over_ = true; }

 private:
  WireCObject* root_;
  bool external_handed_over_ = false;
};

// Message trees for the post function, built one at a time into a block that is kept and reused: a posted message
// stays the poster's and is dropped as soon as the post function returns, so its objects, arrays and texts need no
// allocation of their own. Only the data of external buffers is allocated apart, since the receiver may keep it.
class PostedMessageBuilder {
 public:
  // The tree of `value`, valid until the next build or the builder's end.
  WireCObject* build(const CoreValue& value);
  // After a failed post the external buffers of the last tree are still ours: they are released here.
  void release_external_buffers();

 private:
  WireCObject* place(const CoreValue& value);
  void* take(std::size_t bytes);

  // Blocks in the order they are filled; a tree's pieces stay where they were placed until the next build.
  struct Block {
    std::unique_ptr<std::max_align_t[]> data;
    std::size_t capacity = 0;  // in bytes
  };
  std::vector<Block> blocks_;
  std::size_t block_ = 0;  // the block being filled
  std::size_t used_ = 0;   // bytes of it in use
  std::vector<WireCObject*> externals_;
};

// Frees a tree made by CObjectTree; external buffers are released through their callbacks unless handed over.
void free_cobject_tree(WireCObject* object, bool release_external);

// Scripted values come as JSON. Integers become int32 when `int32_results` is set (the function's result kind is a
// 32-bit one) and int64 otherwise; {"$bytes": [..]}, {"$i32s": [..]}, {"$external": [..]}, {"$int32": n},
// {"$int64": n} and {"$double": n} choose a kind explicitly.
CoreValue core_value_from_json(const nlohmann::json& json, bool int32_results);

// For the call log and for messages: the value as JSON (bytes as {"$bytes": [...]}).
nlohmann::json core_value_to_json(const CoreValue& value);

}  // namespace velmora::platform::parlane
