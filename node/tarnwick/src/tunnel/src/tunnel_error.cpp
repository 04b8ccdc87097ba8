#include "tarnwick/tunnel/tunnel_error.hpp"

namespace tarnwick::tunnel {
namespace {

// The category of the write-zero error: a transport that accepted no byte.
class WriteZeroCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "write zero"; }
  std::string message(int) const override { return "failed to write frame to transport"; }
};

const WriteZeroCategory& write_zero_category() {
  static const WriteZeroCategory category;
  return category;
}

}  // namespace

TunnelError io_error(const boost::system::error_code& ec) {
  return TunnelError::IOError{std::error_code(ec.value(), ec.category())};
}

TunnelError write_zero_error() { return TunnelError::IOError{std::error_code(1, write_zero_category())}; }

std::error_code io_code(const TunnelError& e) {
  if (const auto* io = e.get<TunnelError::IOError>()) return io->error;
  return {};
}

}  // namespace tarnwick::tunnel
