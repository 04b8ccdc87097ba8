#include "wire_precheck.hpp"

#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "velmora/base/utf8.hpp"
#include "wire_format.hpp"

namespace tarnwick::proto::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using protowire::WireStatus;

// Kept well below both nesting limits (ours and libprotobuf's, 100 each), so that the two never disagree on depth.
constexpr int kCheckedDepth = 64;
// Field numbers up to this are found by index; the node's records use small numbers.
constexpr int kDirectNumbers = 64;
// Keys and lengths libprotobuf reads in at most this many bytes (lengths below 2^31).
constexpr std::ptrdiff_t kMaxShortVarintBytes = 5;

enum class Kind : std::uint8_t { kAbsent, kVarint, kFixed32, kFixed64, kText, kBytes, kMessage };

struct TypeTable;

struct FieldEntry {
  Kind kind = Kind::kAbsent;
  bool repeated = false;                // a scalar list may also come packed
  const TypeTable* message = nullptr;   // for kMessage (map entries included)
};

struct TypeTable {
  bool eligible = true;  // proto3 records of the generated pool all the way down
  std::vector<FieldEntry> direct;                 // by field number, up to kDirectNumbers
  std::unordered_map<int, FieldEntry> far;        // higher field numbers
  const FieldEntry* find(std::uint32_t number) const {
    if (number < direct.size()) return direct[number].kind == Kind::kAbsent ? nullptr : &direct[number];
    auto it = far.find(static_cast<int>(number));
    return it == far.end() ? nullptr : &it->second;
  }
};

struct TableCache {
  std::shared_mutex mutex;
  std::unordered_map<const Descriptor*, std::unique_ptr<TypeTable>> tables;
};

TableCache& cache() {
  static TableCache* instance = new TableCache();  // never destroyed: tables are used until the very end
  return *instance;
}

Kind kind_of(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING: return Kind::kText;
    case FieldDescriptor::TYPE_BYTES: return Kind::kBytes;
    case FieldDescriptor::TYPE_MESSAGE: return Kind::kMessage;
    case FieldDescriptor::TYPE_GROUP: return Kind::kAbsent;
    default: break;
  }
  switch (wire_type_of(f)) {
    case protowire::kVarint: return Kind::kVarint;
    case protowire::kFixed32: return Kind::kFixed32;
    default: return Kind::kFixed64;
  }
}

using TableMap = std::unordered_map<const Descriptor*, std::unique_ptr<TypeTable>>;

// Builds the tables of `d` and of every type below it that `cached` lacks into `built` (under the cache's
// exclusive lock).
const TypeTable* build(const Descriptor* d, const TableMap& cached, TableMap& built) {
  if (auto it = cached.find(d); it != cached.end()) return it->second.get();
  if (auto it = built.find(d); it != built.end()) return it->second.get();
  auto owned = std::make_unique<TypeTable>();
  TypeTable* table = owned.get();
  built.emplace(d, std::move(owned));  // before the fields, so that recursive types find themselves
  if (d->file()->pool() != google::protobuf::DescriptorPool::generated_pool() ||
      d->file()->syntax() != google::protobuf::FileDescriptor::SYNTAX_PROTO3) {
    table->eligible = false;
    return table;
  }
  table->direct.resize(kDirectNumbers);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    FieldEntry entry;
    entry.kind = kind_of(f);
    entry.repeated = f->is_repeated();
    if (entry.kind == Kind::kAbsent) {
      table->eligible = false;
      continue;
    }
    // Enums of proto3 files are open: every number is kept as it came, as the reader does.
    if (f->type() == FieldDescriptor::TYPE_ENUM &&
        f->enum_type()->file()->syntax() != google::protobuf::FileDescriptor::SYNTAX_PROTO3) {
      table->eligible = false;
    }
    if (entry.kind == Kind::kMessage) entry.message = build(f->message_type(), cached, built);
    if (f->number() < kDirectNumbers) {
      table->direct[static_cast<std::size_t>(f->number())] = entry;
    } else {
      table->far.emplace(f->number(), entry);
    }
  }
  return table;
}

// Eligibility of a type and everything below it, settled once all tables of the group exist.
void settle(TableMap& built) {
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [d, table] : built) {
      if (!table->eligible) continue;
      auto below_ineligible = [](const FieldEntry& e) { return e.message != nullptr && !e.message->eligible; };
      bool bad = false;
      for (const auto& e : table->direct) bad = bad || below_ineligible(e);
      for (const auto& [n, e] : table->far) bad = bad || below_ineligible(e);
      if (bad) {
        table->eligible = false;
        changed = true;
      }
    }
  }
}

const TypeTable& shared_table_for(const Descriptor* d) {
  TableCache& c = cache();
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.tables.find(d); it != c.tables.end()) return *it->second;
  }
  std::unique_lock lock(c.mutex);
  if (auto it = c.tables.find(d); it != c.tables.end()) return *it->second;
  // Built aside and moved in whole once settled, so that no reader sees a table of a half-built group.
  TableMap fresh;
  const TypeTable* top = build(d, c.tables, fresh);
  settle(fresh);
  for (auto& [desc, table] : fresh) c.tables.emplace(desc, std::move(table));
  return *top;
}

const TypeTable& table_for(const Descriptor* d) {
  thread_local std::unordered_map<const Descriptor*, const TypeTable*> seen;
  if (auto it = seen.find(d); it != seen.end()) return *it->second;
  const TypeTable& table = shared_table_for(d);
  seen.emplace(d, &table);
  return table;
}

// A length as the reader takes it, in no more bytes than libprotobuf reads a length in.
bool check_length(const char*& p, const char* end, const char*& limit) {
  const char* start = p;
  if (protowire::read_length(p, end, limit) != WireStatus::ok) return false;
  return p - start <= kMaxShortVarintBytes && limit - p <= INT_MAX;
}

bool check_scalar(Kind kind, const char*& p, const char* end) {
  switch (kind) {
    case Kind::kVarint: {
      std::uint64_t value = 0;
      return protowire::read_varint(p, end, value) == WireStatus::ok;
    }
    case Kind::kFixed32: {
      std::uint32_t value = 0;
      return protowire::read_fixed32(p, end, value) == WireStatus::ok;
    }
    default: {
      std::uint64_t value = 0;
      return protowire::read_fixed64(p, end, value) == WireStatus::ok;
    }
  }
}

// The entries from `p` to exactly `end`, read as fields of `table`'s type. Reads stop at `end`, which is at least
// as strict as the reader (which reads from the whole buffer and then checks where the entry ended).
bool check_entries(const TypeTable& table, const char* p, const char* end, int depth) {
  while (p < end) {
    protowire::Tag tag;
    const char* tag_start = p;
    if (protowire::read_tag(p, end, tag) != WireStatus::ok) return false;
    // libprotobuf reads a key in at most 5 bytes; ours also takes one padded with empty bytes.
    if (p - tag_start > kMaxShortVarintBytes) return false;
    const FieldEntry* f = table.find(tag.field_number);
    if (f == nullptr) return false;
    switch (f->kind) {
      case Kind::kVarint:
      case Kind::kFixed32:
      case Kind::kFixed64: {
        if (f->repeated && tag.wire_type == protowire::kLengthDelimited) {
          const char* limit = nullptr;
          if (!check_length(p, end, limit)) return false;
          while (p < limit) {
            if (!check_scalar(f->kind, p, limit)) return false;
          }
          break;
        }
        const std::uint32_t expected = f->kind == Kind::kVarint    ? protowire::kVarint
                                       : f->kind == Kind::kFixed32 ? protowire::kFixed32
                                                                   : protowire::kFixed64;
        if (tag.wire_type != expected || !check_scalar(f->kind, p, end)) return false;
        break;
      }
      case Kind::kText:
      case Kind::kBytes:
      case Kind::kMessage: {
        if (tag.wire_type != protowire::kLengthDelimited) return false;
        const char* limit = nullptr;
        if (!check_length(p, end, limit)) return false;
        if (f->kind == Kind::kText &&
            !velmora::is_valid_utf8(std::string_view(p, static_cast<std::size_t>(limit - p)))) {
          return false;
        }
        if (f->kind == Kind::kMessage &&
            (depth + 1 > kCheckedDepth || !check_entries(*f->message, p, limit, depth + 1))) {
          return false;
        }
        p = limit;
        break;
      }
      case Kind::kAbsent: return false;
    }
  }
  return p == end;
}

}  // namespace

bool generated_parser_agrees(const google::protobuf::Message& message, std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const TypeTable& table = table_for(message.GetDescriptor());
  if (!table.eligible) return false;
  return check_entries(table, bytes.data(), bytes.data() + bytes.size(), 0);
}

}  // namespace tarnwick::proto::wire
