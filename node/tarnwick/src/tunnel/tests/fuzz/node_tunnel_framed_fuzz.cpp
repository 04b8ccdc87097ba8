// The framed tunnel reader over any byte stream, received in slices of sizes the input picks: it gives back
// exactly the frames a plain reading of the stream finds, in order, from next() and try_next() alike, and stops
// at the first prefix out of range with the reason, or at the end of the stream; holds_packet() says beforehand
// whether try_next() gives one.
//   byte 0: bit 0 picks the limit (TCP 2000, unix 4096), the other bits seed the slice sizes
//   then:   the stream

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tarnwick/tunnel/framed.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick::tunnel::FramedReader;

// A stream socket that hands out a fixed byte string in slices, then the end of the stream.
class SlicedStream {
 public:
  SlicedStream(std::string bytes, unsigned seed) : bytes_(std::move(bytes)), state_(seed * 2654435761u + 1) {}

  template <class Token>
  auto async_read_some(asio::mutable_buffer room, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (offset_ >= bytes_.size()) {
            ec = asio::error::eof;
          } else {
            state_ = state_ * 1103515245u + 12345u;
            std::size_t slice = 1 + (state_ >> 16) % 3000;
            n = std::min({slice, into.size(), bytes_.size() - offset_});
            std::memcpy(into.data(), bytes_.data() + offset_, n);
            offset_ += n;
          }
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, room);
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  unsigned state_;
};

struct Expected {
  std::vector<std::string> frames;  // each with its four-byte prefix
  std::string failure;              // empty when the stream ends after the last whole frame
};

Expected read_plainly(const std::string& stream, std::size_t limit) {
  Expected out;
  std::size_t pos = 0;
  while (stream.size() - pos >= 4) {
    std::uint32_t body = 0;
    std::memcpy(&body, stream.data() + pos, 4);
    if (body > limit) {
      out.failure = "invalid packet. msg: body too long";
      return out;
    }
    if (body < 16) {
      out.failure = "invalid packet. msg: body too short";
      return out;
    }
    if (stream.size() - pos - 4 < body) return out;
    out.frames.push_back(stream.substr(pos, 4 + body));
    pos += 4 + body;
  }
  return out;
}

std::string text_of(const tarnwick::tunnel::ZCPacket& packet) {
  auto bytes = packet.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<void> read_all(FramedReader<SlicedStream>& reader, const Expected& expected, bool& done) {
  std::size_t got = 0;
  for (;;) {
    const bool held = reader.holds_packet();
    auto ready = reader.try_next();
    VELMORA_FUZZ_CHECK(held == ready.has_value());
    if (ready) {
      VELMORA_FUZZ_CHECK(got < expected.frames.size() && text_of(*ready) == expected.frames[got]);
      VELMORA_FUZZ_CHECK(ready->kind() == tarnwick::tunnel::ZCPacketType::TCP);
      ++got;
      continue;
    }
    tarnwick::tunnel::StreamItem item = co_await reader.next();
    if (!item) {
      VELMORA_FUZZ_CHECK(got == expected.frames.size() && expected.failure.empty());
      break;
    }
    if (!*item) {
      VELMORA_FUZZ_CHECK(got == expected.frames.size());
      VELMORA_FUZZ_CHECK(tarnwick::tunnel::display(item->error()) == expected.failure);
      VELMORA_FUZZ_CHECK(!reader.holds_packet() && !reader.try_next());
      break;
    }
    VELMORA_FUZZ_CHECK(got < expected.frames.size() && text_of(item->value()) == expected.frames[got]);
    ++got;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = (data[0] & 1) ? tarnwick::tunnel::kUnixFrameLimit : tarnwick::tunnel::kTcpFrameLimit;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Expected expected = read_plainly(stream, limit);

  asio::io_context io;
  FramedReader<SlicedStream> reader(std::make_shared<SlicedStream>(std::move(stream), data[0] >> 1u), limit, limit);
  bool done = false;
  asio::co_spawn(io, read_all(reader, expected, done), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  VELMORA_FUZZ_CHECK(done);
  return 0;
}
