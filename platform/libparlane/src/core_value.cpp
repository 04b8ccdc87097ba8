/*
 * Turns a CoreValue into a tree of WireCObject nodes, and converts values from and to JSON. One
 * recursive walk, fill_tree, writes the tree for two owners that differ in the allocator they pass
 * in. CObjectTree takes each piece from malloc and frees the tree node by node, while
 * PostedMessageBuilder cuts the pieces out of blocks that it reuses, so its tree is valid only
 * until its next build. In both, the data of an external buffer is malloc'd separately and is
 * given back through the callback stored in its node, either by the receiver or by the owner, but
 * not by both.
 */
#include "parlane_core/core_value.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "parlane_core/counters.hpp"

namespace velmora::platform::parlane {

namespace {

// Joins the call operators of several lambdas into one object, so that std::visit picks the lambda
// by the type of the alternative held. There is no catch-all lambda at either use, so an
// alternative that no lambda accepts stops the compilation.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

// The peer is the malloc'd data itself, so one free is the whole release. The counter rises once
// per buffer, whoever calls this.
void release_external(void* /*isolate_callback_data*/, void* peer) {
  std::free(peer);
  counters().external_releases.fetch_add(1);
}

// The tree of `value` with every piece from `allocate(bytes)`, except the data of external buffers, which is
// always malloc'd since the receiver may keep it; `on_external` hears of each external object.
template <class Allocate, class OnExternal>
WireCObject* fill_tree(const CoreValue& value, Allocate& allocate, OnExternal& on_external) {
  auto* object = static_cast<WireCObject*>(allocate(sizeof(WireCObject)));
  // The lambdas below set only the fields of their own kind (a null sets nothing but the type), so
  // the rest of the node must have a defined value beforehand.
  std::memset(object, 0, sizeof(WireCObject));
  auto copy_of = [&](const void* data, std::size_t size) {
    auto* copy = static_cast<uint8_t*>(allocate(size + 1));
    if (size != 0) std::memcpy(copy, data, size);
    copy[size] = 0;  // a text's terminator; one byte more keeps an empty buffer's pointer valid
    return copy;
  };
  std::visit(Overload{
                 [&](std::monostate) { object->type = WireCObject_kNull; },
                 [&](bool b) {
                   object->type = WireCObject_kBool;
                   object->value.as_bool = b;
                 },
                 [&](int32_t i) {
                   object->type = WireCObject_kInt32;
                   object->value.as_int32 = i;
                 },
                 [&](int64_t i) {
                   object->type = WireCObject_kInt64;
                   object->value.as_int64 = i;
                 },
                 [&](double d) {
                   object->type = WireCObject_kDouble;
                   object->value.as_double = d;
                 },
                 [&](const std::string& s) {
                   object->type = WireCObject_kString;
                   object->value.as_string = reinterpret_cast<char*>(copy_of(s.data(), s.size()));
                 },
                 [&](const CoreList& list) {
                   object->type = WireCObject_kArray;
                   object->value.as_array.length = static_cast<intptr_t>(list.size());
                   // One slot more than the items holds a closing nullptr, which the length does
                   // not count: a list of 3 takes 4 pointers with a length of 3, and an empty list
                   // still asks for one pointer.
                   auto** values = static_cast<WireCObject**>(allocate((list.size() + 1) * sizeof(WireCObject*)));
                   for (std::size_t i = 0; i < list.size(); ++i) values[i] = fill_tree(list[i], allocate, on_external);
                   values[list.size()] = nullptr;
                   object->value.as_array.values = values;
                 },
                 [&](const Bytes& bytes) {
                   object->type = WireCObject_kTypedData;
                   object->value.as_typed_data.type = WireTypedData_kUint8;
                   object->value.as_typed_data.length = static_cast<intptr_t>(bytes.data.size());
                   object->value.as_typed_data.values = copy_of(bytes.data.data(), bytes.data.size());
                 },
                 [&](const Int32s& ints) {
                   object->type = WireCObject_kTypedData;
                   object->value.as_typed_data.type = WireTypedData_kInt32;
                   object->value.as_typed_data.length = static_cast<intptr_t>(ints.data.size());
                   // The length above counts elements while the copy counts bytes: 3 integers give
                   // a length of 3 and a copy of 12 bytes.
                   object->value.as_typed_data.values = copy_of(ints.data.data(), ints.data.size() * 4);
                 },
                 [&](const ExternalBytes& bytes) {
                   object->type = WireCObject_kExternalTypedData;
                   auto& ext = object->value.as_external_typed_data;
                   ext.type = WireTypedData_kUint8;
                   ext.length = static_cast<intptr_t>(bytes.data.size());
                   // Taken from malloc and not from `allocate`, because release_external ends in
                   // std::free, which a piece inside a builder's block could not be given to.
                   ext.data = static_cast<uint8_t*>(std::malloc(bytes.data.size() + 1));
                   if (!bytes.data.empty()) std::memcpy(ext.data, bytes.data.data(), bytes.data.size());
                   ext.peer = ext.data;
                   ext.callback = &release_external;
                   on_external(object);
                 },
             },
             value.v);
  return object;
}

// Each piece is a malloc of its own, which is the form free_cobject_tree expects. The external
// objects need no list here, since freeing walks the tree and meets them.
WireCObject* build(const CoreValue& value) {
  auto allocate = [](std::size_t bytes) { return std::malloc(bytes); };
  auto ignore = [](WireCObject*) {};
  return fill_tree(value, allocate, ignore);
}

}  // namespace

// Frees children before the array that points to them, and the array before its node. It fits only
// trees whose pieces were malloc'd one by one; a tree from PostedMessageBuilder lies inside blocks
// and must not be passed in. With `release_external_buffers` false the external data stays alive
// for its receiver and only the node describing it goes.
void free_cobject_tree(WireCObject* object, bool release_external_buffers) {
  if (object == nullptr) return;
  switch (object->type) {
    case WireCObject_kString:
      std::free(object->value.as_string);
      break;
    case WireCObject_kArray:
      for (intptr_t i = 0; i < object->value.as_array.length; ++i) {
        free_cobject_tree(object->value.as_array.values[i], release_external_buffers);
      }
      std::free(object->value.as_array.values);
      break;
    case WireCObject_kTypedData:
      std::free(const_cast<uint8_t*>(object->value.as_typed_data.values));
      break;
    case WireCObject_kExternalTypedData:
      if (release_external_buffers) {
        object->value.as_external_typed_data.callback(nullptr, object->value.as_external_typed_data.peer);
      }
      break;
    default:
      break;
  }
  std::free(object);
}

CObjectTree::CObjectTree(const CoreValue& value) : root_(build(value)) {}

CObjectTree::~CObjectTree() {
  // Once the external buffers are handed over, their receiver calls the callback; calling it here
  // too would free the same data twice.
  if (root_ != nullptr) free_cobject_tree(root_, !external_handed_over_);
}

// Passes the ownership of the whole tree to the caller, who frees it with free_cobject_tree. The
// destructor then finds nullptr and does nothing, and a second call returns nullptr.
WireCObject* CObjectTree::release() {
  WireCObject* root = root_;
  root_ = nullptr;
  return root;
}

namespace {

constexpr std::size_t kPiece = alignof(std::max_align_t);
// Rounds up to a multiple of kPiece, so that the piece after this one starts aligned for any basic
// type. With a kPiece of 16, 1 becomes 16, 16 stays 16 and 17 becomes 32.
constexpr std::size_t rounded(std::size_t bytes) { return (bytes + kPiece - 1) / kPiece * kPiece; }
constexpr std::size_t kBlockBytes = 4096;
constexpr std::size_t kKeptBlocks = 4;

}  // namespace

// Hands out the next free stretch of the current block; single pieces are never given back. Adding
// a block may move the Block entries but not the memory they own, so pointers given out earlier
// stay valid.
void* PostedMessageBuilder::take(std::size_t bytes) {
  bytes = rounded(bytes);
  // Moves on to a kept block with enough room, leaving the rest of the current one unused until
  // the next build. With 4000 of 4096 bytes used, a request for 100 is rounded to 112 and no
  // longer fits.
  while (block_ < blocks_.size() && used_ + bytes > blocks_[block_].capacity) {
    ++block_;
    used_ = 0;
  }
  if (block_ == blocks_.size()) {
    // A piece larger than an ordinary block gets a block of exactly its size; build recognizes it
    // later by that capacity and drops it.
    const std::size_t capacity = std::max(bytes, kBlockBytes);
    blocks_.push_back(Block{std::make_unique<std::max_align_t[]>(capacity / kPiece), capacity});
  }
  void* at = reinterpret_cast<std::byte*>(blocks_[block_].data.get()) + used_;
  used_ += bytes;
  return at;
}

// Starts a new message and thereby ends the previous tree, whose memory is used again. The list of
// externals is emptied without calling their callbacks, so release_external_buffers has to run
// before this if the receiver did not take the previous message.
WireCObject* PostedMessageBuilder::build(const CoreValue& value) {
  externals_.clear();
  // What one large message needed (a block of its own, or many blocks) is not kept for every later one.
  std::erase_if(blocks_, [](const Block& block) { return block.capacity > kBlockBytes; });
  if (blocks_.size() > kKeptBlocks) blocks_.resize(kKeptBlocks);
  block_ = 0;
  used_ = 0;
  return place(value);
}

WireCObject* PostedMessageBuilder::place(const CoreValue& value) {
  auto allocate = [this](std::size_t bytes) { return take(bytes); };
  auto keep = [this](WireCObject* object) { externals_.push_back(object); };
  return fill_tree(value, allocate, keep);
}

// Gives back the external data of a message that its receiver did not take. The nodes themselves
// belong to the blocks and are not freed. Clearing the list keeps a second call from freeing
// anything twice.
void PostedMessageBuilder::release_external_buffers() {
  for (WireCObject* object : externals_) {
    object->value.as_external_typed_data.callback(nullptr, object->value.as_external_typed_data.peer);
  }
  externals_.clear();
}

// `int32_results` sets the width of plain integers at every depth of nested arrays; numbers under
// a "$" key keep the type the key names. A "$" key whose value has the wrong type makes nlohmann's
// get throw.
CoreValue core_value_from_json(const nlohmann::json& json, bool int32_results) {
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::null:
      return CoreValue::null();
    case Type::boolean:
      return json.get<bool>();
    case Type::number_integer:
    case Type::number_unsigned:
      // A plain 7 becomes an int32_t with the flag and an int64_t without it.
      if (int32_results) return static_cast<int32_t>(json.get<int64_t>());
      return json.get<int64_t>();
    case Type::number_float:
      return json.get<double>();
    case Type::string:
      return json.get<std::string>();
    case Type::array: {
      CoreList list;
      for (const auto& item : json) list.push_back(core_value_from_json(item, int32_results));
      return list;
    }
    case Type::object:
      // The first of these keys that is present decides, and other keys in the object are ignored:
      // {"$bytes": [1, 2]} becomes a buffer of two bytes.
      if (json.contains("$bytes")) return Bytes{json["$bytes"].get<std::vector<uint8_t>>()};
      if (json.contains("$external")) return ExternalBytes{json["$external"].get<std::vector<uint8_t>>()};
      if (json.contains("$i32s")) return Int32s{json["$i32s"].get<std::vector<int32_t>>()};
      if (json.contains("$int32")) return json["$int32"].get<int32_t>();
      if (json.contains("$int64")) return json["$int64"].get<int64_t>();
      if (json.contains("$double")) return json["$double"].get<double>();
      return json.dump();  // any other object travels as its JSON text
    default:
      return CoreValue::null();
  }
}

// Buffers keep their "$" key and so can be read back as the same kind. An int32_t and an int64_t
// both become a plain integer, so their width is lost. Each lambda returns json because std::visit
// needs one common return type.
nlohmann::json core_value_to_json(const CoreValue& value) {
  using nlohmann::json;
  return std::visit(Overload{
                        [](std::monostate) { return json(nullptr); },
                        [](bool b) { return json(b); },
                        [](int32_t i) { return json(i); },
                        [](int64_t i) { return json(i); },
                        [](double d) { return json(d); },
                        [](const std::string& s) { return json(s); },
                        [](const CoreList& list) {
                          // Starts as an explicit array, since a default json is null and an empty
                          // list would come out as null instead of [].
                          json out = json::array();
                          for (const auto& item : list) out.push_back(core_value_to_json(item));
                          return out;
                        },
                        [](const Bytes& b) { return json{{"$bytes", b.data}}; },
                        [](const Int32s& i) { return json{{"$i32s", i.data}}; },
                        [](const ExternalBytes& b) { return json{{"$external", b.data}}; },
                    },
                    value.v);
}

}  // namespace velmora::platform::parlane
