// libzstd (1.5.4, Debian 12) builds the format's three predefined sequence coding tables (literal lengths, match
// lengths, offsets) anew for every block that codes its sequences with them, which is nearly every block of a
// short body: for an RPC body of a hundred bytes that build was two thirds of compressing it. The link redirects
// libzstd's calls of its table builder here (--wrap, see CMakeLists.txt, which is why libzstd is linked
// statically: the shared library binds those calls inside itself). The three predefined tables are built once, by
// libzstd's own builder, and copied from then on; any other table is built by libzstd as before. The builder's
// output depends on its arguments alone, so every frame keeps its bytes.
//
// The wrapper relies on the builder's signature in libzstd 1.5.4,
//   size_t FSE_buildCTable_wksp(FSE_CTable* ct, const short* normalizedCounter, unsigned maxSymbolValue,
//                               unsigned tableLog, void* workSpace, size_t wkspSize)   (FSE_CTable: unsigned),
// and on the table it writes being the words table_words() counts. That version is required three times: CMake
// refuses another libzstd (and an archive without the builder), this file does not compile against other headers,
// and at run time the copies are made only when the linked library says it is 1.5.4; the layout is checked once
// more when the copies are built (build_checked). Anything else goes to libzstd's builder untouched.

// The same link redirects libzstd's symbol counts of a block's sequence codes (HIST_countFast_wksp, three per block:
// literal lengths, offsets, match lengths). For a short input that count clears the table, counts, then walks the
// table twice (down from the largest allowed symbol to the largest present one, and up again for the largest
// count): with the one or two sequences of a hundred-byte body the walks were most of the count, and the counts a
// fifth of compressing it. Inputs of at most kShortCountInput symbols are counted here in one pass that keeps the
// largest symbol and the largest count as it goes; the table, the largest symbol and the largest count are the ones
// libzstd's count gives, so frames keep their bytes. Longer inputs, and any symbol above the allowed largest, go to
// libzstd's count untouched. Its signature in 1.5.4,
//   size_t HIST_countFast_wksp(unsigned* count, unsigned* maxSymbolValuePtr, const void* src, size_t srcSize,
//                              void* workSpace, size_t workSpaceSize),
// is checked with the builder's by CMake.

#include "tarnwick/rpc/zstd_sequence_tables.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

static_assert(ZSTD_VERSION_NUMBER == 10504, "the table copies are written for libzstd 1.5.4 (see above)");

extern "C" {
std::size_t __real_FSE_buildCTable_wksp(unsigned* table, const short* distribution, unsigned max_symbol,
                                        unsigned table_log, void* workspace, std::size_t workspace_size);
std::size_t __wrap_FSE_buildCTable_wksp(unsigned* table, const short* distribution, unsigned max_symbol,
                                        unsigned table_log, void* workspace, std::size_t workspace_size);
std::size_t __real_HIST_countFast_wksp(unsigned* count, unsigned* max_symbol, const void* source,
                                       std::size_t source_size, void* workspace, std::size_t workspace_size);
std::size_t __wrap_HIST_countFast_wksp(unsigned* count, unsigned* max_symbol, const void* source,
                                       std::size_t source_size, void* workspace, std::size_t workspace_size);
}

namespace tarnwick::rpc {
namespace {

// The format's predefined distributions (-1: a symbol of less than one cell's probability).
constexpr short kLiteralLengths[] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1,   //
                                     2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1,   //
                                     -1, -1, -1, -1};
constexpr short kMatchLengths[] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1,     //
                                   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,     //
                                   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1,   //
                                   -1, -1, -1, -1, -1};
constexpr short kOffsets[] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1,  //
                              1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

// Each distribution fills its table: counts summed, with -1 as one cell, give the table's size.
constexpr int cells(const short* d, std::size_t n) {
  int sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += d[i] < 0 ? 1 : d[i];
  return sum;
}
static_assert(std::size(kLiteralLengths) == 36 && cells(kLiteralLengths, std::size(kLiteralLengths)) == 64);
static_assert(std::size(kMatchLengths) == 53 && cells(kMatchLengths, std::size(kMatchLengths)) == 64);
static_assert(std::size(kOffsets) == 29 && cells(kOffsets, std::size(kOffsets)) == 32);

// The workspace the tables are built with once; a caller that passes less would get the builder's error, so only
// callers with at least this much are served copies.
constexpr std::size_t kWorkspaceBytes = 4096;

struct PredefinedTable {
  const short* distribution;
  unsigned max_symbol;
  unsigned table_log;
  std::vector<unsigned> words;  // the built table; empty when it could not be built and checked
  std::size_t result = 0;       // what the builder returned for it
};

// The words the builder writes: a header word, the state table (two bytes a cell) and two words a symbol.
std::size_t table_words(unsigned max_symbol, unsigned table_log) {
  return 1 + (std::size_t{1} << (table_log - 1)) + 2 * (std::size_t{max_symbol} + 1);
}

// Builds a table with libzstd's builder into two buffers filled with different bytes: the table is kept only when
// both builds succeed alike, agree on every word the copy gives and wrote nothing past them, so that a library whose
// tables are laid out otherwise is never served a wrong copy (it just builds every table itself).
void build_checked(PredefinedTable& table) {
  const std::size_t words = table_words(table.max_symbol, table.table_log);
  const std::size_t room = words + 64;
  std::vector<unsigned> first(room, 0x5a5a5a5au), second(room, 0xa5a5a5a5u);
  std::vector<std::uint64_t> workspace(kWorkspaceBytes / sizeof(std::uint64_t));
  std::size_t results[2] = {};
  for (int i = 0; i < 2; ++i) {
    results[i] = __real_FSE_buildCTable_wksp((i == 0 ? first : second).data(), table.distribution, table.max_symbol,
                                             table.table_log, workspace.data(), kWorkspaceBytes);
    if (ZSTD_isError(results[i])) return;
  }
  if (results[0] != results[1]) return;
  if (!std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(words), second.begin())) return;
  const bool untouched_past_table =
      std::all_of(first.begin() + static_cast<std::ptrdiff_t>(words), first.end(),
                  [](unsigned w) { return w == 0x5a5a5a5au; }) &&
      std::all_of(second.begin() + static_cast<std::ptrdiff_t>(words), second.end(),
                  [](unsigned w) { return w == 0xa5a5a5a5u; });
  if (!untouched_past_table) return;
  first.resize(words);
  table.words = std::move(first);
  table.result = results[0];
}

struct PredefinedTables {
  std::array<PredefinedTable, 3> tables{{
      {kLiteralLengths, std::size(kLiteralLengths) - 1, 6, {}},
      {kMatchLengths, std::size(kMatchLengths) - 1, 6, {}},
      {kOffsets, std::size(kOffsets) - 1, 5, {}},
  }};
  PredefinedTables() {
    if (ZSTD_versionNumber() != 10504) return;  // no copies: every table is built by libzstd
    for (auto& t : tables) build_checked(t);
  }
};

const PredefinedTable* predefined_table_for(const short* distribution, unsigned max_symbol, unsigned table_log) {
  static const PredefinedTables predefined;
  for (const auto& t : predefined.tables) {
    if (t.max_symbol == max_symbol && t.table_log == table_log && !t.words.empty() &&
        std::memcmp(t.distribution, distribution, (max_symbol + 1) * sizeof(short)) == 0) {
      return &t;
    }
  }
  return nullptr;
}

thread_local std::uint64_t copies_on_this_thread = 0;
thread_local std::uint64_t short_counts_on_this_thread = 0;
thread_local int real_builds_on_this_thread = 0;

// The longest input counted here: past a few dozen symbols libzstd's count, whose walks are then a small part of
// it, is as quick.
constexpr std::size_t kShortCountInput = 64;

}  // namespace

std::uint64_t predefined_sequence_table_copies() { return copies_on_this_thread; }
std::uint64_t short_symbol_counts() { return short_counts_on_this_thread; }

ScopedRealTableBuilds::ScopedRealTableBuilds() { ++real_builds_on_this_thread; }
ScopedRealTableBuilds::~ScopedRealTableBuilds() { --real_builds_on_this_thread; }

}  // namespace tarnwick::rpc

extern "C" std::size_t __wrap_FSE_buildCTable_wksp(unsigned* table, const short* distribution, unsigned max_symbol,
                                                   unsigned table_log, void* workspace, std::size_t workspace_size) {
  using namespace tarnwick::rpc;
  if (workspace_size >= kWorkspaceBytes && real_builds_on_this_thread == 0) {
    if (const PredefinedTable* t = predefined_table_for(distribution, max_symbol, table_log)) {
      std::memcpy(table, t->words.data(), t->words.size() * sizeof(unsigned));
      ++copies_on_this_thread;
      return t->result;
    }
  }
  return __real_FSE_buildCTable_wksp(table, distribution, max_symbol, table_log, workspace, workspace_size);
}

extern "C" std::size_t __wrap_HIST_countFast_wksp(unsigned* count, unsigned* max_symbol, const void* source,
                                                  std::size_t source_size, void* workspace,
                                                  std::size_t workspace_size) {
  using namespace tarnwick::rpc;
  if (source_size > kShortCountInput || real_builds_on_this_thread != 0) {
    return __real_HIST_countFast_wksp(count, max_symbol, source, source_size, workspace, workspace_size);
  }
  const unsigned allowed = *max_symbol;
  const auto* symbols = static_cast<const unsigned char*>(source);
  // libzstd's inputs never exceed the allowed symbol; one that does is left to libzstd's count, whatever it does.
  for (std::size_t i = 0; i < source_size; ++i) {
    if (symbols[i] > allowed) {
      return __real_HIST_countFast_wksp(count, max_symbol, source, source_size, workspace, workspace_size);
    }
  }
  std::memset(count, 0, (std::size_t{allowed} + 1) * sizeof(unsigned));
  unsigned largest_symbol = 0;
  unsigned largest_count = 0;
  for (std::size_t i = 0; i < source_size; ++i) {
    const unsigned s = symbols[i];
    const unsigned c = ++count[s];
    largest_symbol = std::max(largest_symbol, s);
    largest_count = std::max(largest_count, c);
  }
  // An empty input has 0 for both, as libzstd's count gives.
  *max_symbol = largest_symbol;
  ++short_counts_on_this_thread;
  return largest_count;
}
