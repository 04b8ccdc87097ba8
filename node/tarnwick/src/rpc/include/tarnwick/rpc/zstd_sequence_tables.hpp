#pragma once
// libzstd's predefined sequence coding tables, built once for the process and copied into every frame that codes
// its sequences with them (see zstd_sequence_tables.cpp), instead of being built anew for each one.

#include <cstdint>

namespace tarnwick::rpc {

// How many predefined tables this thread's compressions took as copies so far (three for a block whose literal
// lengths, match lengths and offsets all use them); stays 0 when the copies are not in use.
std::uint64_t predefined_sequence_table_copies();
// How many of this thread's symbol counts of sequence codes were taken in one pass (see zstd_sequence_tables.cpp)
// so far; stays 0 when that count is not linked in.
std::uint64_t short_symbol_counts();

// While one lives, this thread's compressions build every table with libzstd's own builder and count every symbol
// with libzstd's own count, as if neither the copies nor the one-pass counts existed: for tests that hold their
// frames against libzstd's.
class ScopedRealTableBuilds {
 public:
  ScopedRealTableBuilds();
  ~ScopedRealTableBuilds();
  ScopedRealTableBuilds(const ScopedRealTableBuilds&) = delete;
  ScopedRealTableBuilds& operator=(const ScopedRealTableBuilds&) = delete;
};

}  // namespace tarnwick::rpc
