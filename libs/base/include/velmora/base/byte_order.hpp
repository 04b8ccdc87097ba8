#pragma once
// Fixed-width integers read from and written to bytes in a stated order, for the hand-written wire formats (packet
// and tunnel headers, STUN, DNS, SCTP's channel messages, the node's foreign-network frames). Header-only.
//
// The pointer forms read or write exactly the integer's width at `p`: the caller has checked that the bytes are
// there. The append forms grow an owning byte string.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/base/bytes.hpp"

namespace velmora {

namespace detail {

// One unaligned load or store and, where the orders differ, one byte swap: what the byte-by-byte forms should
// become, and what g++ 12 does not always make of them (it builds some stores out of shifts and ors).
template <class T>
inline T load_native(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
inline void store_native(std::uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

inline std::uint16_t swapped(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t swapped(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t swapped(std::uint64_t v) { return __builtin_bswap64(v); }

// The value with its bytes in big (network) or little order, from or to the host's order.
template <class T>
inline T big(T v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return swapped(v);
}

template <class T>
inline T little(T v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return swapped(v);
}

template <class T>
void append_native(Bytes& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_native(out.data() + at, value);
}

}  // namespace detail

inline std::uint16_t load_be16(const std::uint8_t* p) { return detail::big(detail::load_native<std::uint16_t>(p)); }
inline std::uint32_t load_be32(const std::uint8_t* p) { return detail::big(detail::load_native<std::uint32_t>(p)); }
inline std::uint64_t load_be64(const std::uint8_t* p) { return detail::big(detail::load_native<std::uint64_t>(p)); }
inline std::uint16_t load_le16(const std::uint8_t* p) { return detail::little(detail::load_native<std::uint16_t>(p)); }
inline std::uint32_t load_le32(const std::uint8_t* p) { return detail::little(detail::load_native<std::uint32_t>(p)); }
inline std::uint64_t load_le64(const std::uint8_t* p) { return detail::little(detail::load_native<std::uint64_t>(p)); }

inline void store_be16(std::uint8_t* p, std::uint16_t v) { detail::store_native(p, detail::big(v)); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) { detail::store_native(p, detail::big(v)); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) { detail::store_native(p, detail::big(v)); }
inline void store_le16(std::uint8_t* p, std::uint16_t v) { detail::store_native(p, detail::little(v)); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) { detail::store_native(p, detail::little(v)); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) { detail::store_native(p, detail::little(v)); }

inline void append_be16(Bytes& out, std::uint16_t v) { detail::append_native(out, detail::big(v)); }
inline void append_be32(Bytes& out, std::uint32_t v) { detail::append_native(out, detail::big(v)); }
inline void append_be64(Bytes& out, std::uint64_t v) { detail::append_native(out, detail::big(v)); }
inline void append_le16(Bytes& out, std::uint16_t v) { detail::append_native(out, detail::little(v)); }
inline void append_le32(Bytes& out, std::uint32_t v) { detail::append_native(out, detail::little(v)); }
inline void append_le64(Bytes& out, std::uint64_t v) { detail::append_native(out, detail::little(v)); }

}  // namespace velmora
