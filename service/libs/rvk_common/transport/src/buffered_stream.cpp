#include "service/transport/buffered_stream.hpp"

#include <algorithm>
#include <cstring>

namespace service::transport {

BufferedStream::BufferedStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

asio::awaitable<velmora::Result<size_t, IoError>> BufferedStream::fill() {
  auto room = buffer_.prepare(kCapacity);
  auto n = co_await inner_->read_some(room.subspan(0, std::min(room.size(), kCapacity)));
  if (n) buffer_.commit(*n);
  co_return n;
}

asio::awaitable<velmora::Result<size_t, IoError>> BufferedStream::read_some(std::span<uint8_t> into) {
  if (buffer_.empty()) {
    // A read at least as large as the buffer gains nothing from it.
    if (into.size() >= kCapacity) co_return co_await inner_->read_some(into);
    VELMORA_CO_TRY(size_t n, co_await fill());
    if (n == 0) co_return size_t{0};
  }
  const size_t n = std::min(into.size(), buffer_.size());
  std::memcpy(into.data(), buffer_.data(), n);
  buffer_.consume(n);
  co_return n;
}

asio::awaitable<velmora::Result<size_t, IoError>> BufferedStream::write_some(std::span<const uint8_t> from) {
  co_return co_await inner_->write_some(from);
}

asio::awaitable<velmora::Result<size_t, IoError>> BufferedStream::read_line(std::string& line, size_t limit) {
  size_t appended = 0;
  for (;;) {
    if (buffer_.empty()) {
      VELMORA_CO_TRY(size_t n, co_await fill());
      if (n == 0) co_return appended;
    }
    const uint8_t* start = buffer_.data();
    const void* lf = std::memchr(start, '\n', buffer_.size());
    size_t take = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) + 1 : buffer_.size();
    const size_t room = line.size() < limit ? limit - line.size() : 0;
    const bool cut = take > room;
    // One byte beyond the limit is kept, so the caller sees that it was passed.
    if (cut) take = room + 1;
    line.append(reinterpret_cast<const char*>(start), take);
    buffer_.consume(take);
    appended += take;
    if (lf || cut) co_return appended;
  }
}

}  // namespace service::transport
