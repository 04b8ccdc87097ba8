#include "velmora/base/streamed_copy.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

void copy_around_caches(uint8_t* into, const uint8_t* from, std::size_t size) {
#if defined(__SSE2__)
  constexpr std::size_t kLine = 64;
  const std::size_t head = std::min(size, (16 - reinterpret_cast<std::uintptr_t>(into) % 16) % 16);
  std::memcpy(into, from, head);
  into += head;
  from += head;
  size -= head;
  for (; size >= kLine; size -= kLine, into += kLine, from += kLine) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(into), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(into + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(into + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(into + 48), d);
  }
  // The streamed stores are weakly ordered: they reach memory before whoever hears of the copy's end reads it.
  _mm_sfence();
#endif
  std::memcpy(into, from, size);
}

}  // namespace velmora
