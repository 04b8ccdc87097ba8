#pragma once
// libzstd's predefined sequence coding tables, built once for the process and copied into every frame that codes
// its sequences with them (see zstd_sequence_tables.cpp), instead of being built anew for each one.

#include <cstdint>

namespace tarnwick::rpc {

// How many predefined tables this thread's compressions took as copies so far (three for a block whose literal
// lengths, match lengths and offsets all use them); stays 0 when the copies are not in use.
std::uint64_t predefined_sequence_table_copies();

}  // namespace tarnwick::rpc
