// Linked instead of zstd_sequence_tables.cpp unless TARNWICK_ZSTD_TABLE_COPIES links libzstd 1.5.4 statically:
// libzstd builds every table and counts every symbol itself, so no copy and no one-pass count is ever taken.

#include "tarnwick/rpc/zstd_sequence_tables.hpp"

namespace tarnwick::rpc {

std::uint64_t predefined_sequence_table_copies() { return 0; }
std::uint64_t short_symbol_counts() { return 0; }

ScopedRealTableBuilds::ScopedRealTableBuilds() = default;
ScopedRealTableBuilds::~ScopedRealTableBuilds() = default;

}  // namespace tarnwick::rpc
