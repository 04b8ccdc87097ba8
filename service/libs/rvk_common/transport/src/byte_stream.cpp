#include "service/transport/byte_stream.hpp"

namespace service::transport {

asio::awaitable<velmora::Result<void, IoError>> write_all(ByteStream& stream, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    VELMORA_CO_TRY(size_t n, co_await stream.write_some(bytes.subspan(done)));
    if (n == 0) co_return velmora::err(io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += n;
  }
  co_return velmora::Result<void, IoError>{};
}

asio::awaitable<velmora::Result<void, IoError>> read_exact(ByteStream& stream, std::span<uint8_t> into,
                                                           const char* on_end) {
  size_t have = 0;
  while (have < into.size()) {
    VELMORA_CO_TRY(size_t n, co_await stream.read_some(into.subspan(have)));
    if (n == 0) co_return velmora::err(io_error(IoErrorKind::InvalidData, on_end));
    have += n;
  }
  co_return velmora::Result<void, IoError>{};
}

}  // namespace service::transport
