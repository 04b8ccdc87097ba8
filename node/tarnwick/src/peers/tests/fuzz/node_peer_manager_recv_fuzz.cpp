// The peer manager's receive pipeline as a peer may feed it: the first input byte picks the buffer kind and which
// of two managers (network cipher with zstd, or secure mode without compression) takes it; the rest is the whole
// buffer (head room, peer header, payload). Properties: every input is handled to its end (dropped, consumed or
// forwarded) without a crash, a hang or a packet left waiting; the manager still delivers a well-formed packet
// afterwards.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdlib>
#include <memory>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick;

namespace {

boost::asio::awaitable<void> mark_done(boost::asio::awaitable<void> inner, bool& flag) {
  co_await std::move(inner);
  flag = true;
}

struct Harness {
  velmora::async::ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<peers::PeerManager> pm;
  std::optional<velmora::async::Receiver<tunnel::ZCPacket>> nic;

  Harness(bool secure) {
    velmora::log::set_fallback(velmora::log::Fallback::Discard);
    auto config = config::TomlConfigLoader::new_from_str("").value();
    config->set_network_identity(config::NetworkIdentity::make("net", std::string("secret")));
    ::common::SecureModeConfig mode;
    mode.set_enabled(secure);
    config->set_secure_mode(mode);
    auto flags = config->get_flags();
    flags.set_data_compress_algo(secure ? ::common::CompressionAlgoPb::None : ::common::CompressionAlgoPb::Zstd);
    config->set_flags(flags);
    auto ctx = global_ctx::GlobalCtx::create(config, clock);
    auto [tx, rx] = peers::PeerManager::make_nic_channel(16);
    nic.emplace(std::move(rx));
    peers::PeerManager::Options options;
    options.my_peer_id = 1;
    if (!secure) {
      std::array<std::uint8_t, 16> k16{};
      std::array<std::uint8_t, 32> k32{};
      options.encryptor = tunnel::create_encryptor("aes-gcm", k16, k32);
    }
    pm = peers::PeerManager::create(ctx, std::move(tx), io.get_executor(), std::move(options)).value();
    run(pm->run());
  }

  // Runs `op` to its end on the context; a coroutine that never ends is a hang.
  void run(boost::asio::awaitable<void> op) {
    bool done = false;
    boost::asio::co_spawn(io, mark_done(std::move(op), done), boost::asio::detached);
    for (int i = 0; i < 100000 && !done; ++i) {
      io.restart();
      io.poll();
    }
    if (!done) std::abort();
    while (nic->try_recv()) {
    }
  }
};

boost::asio::awaitable<void> probe_delivery(Harness& h, tunnel::ZCPacket p, bool& got) {
  co_await h.pm->process_received_packet(std::move(p));
  got = h.nic->try_recv().has_value();
}

Harness& harness(bool secure) {
  static Harness cipher(false);
  static Harness protected_mode(true);
  return secure ? protected_mode : cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (bytes.empty()) return 0;
  const auto kind = static_cast<tunnel::ZCPacketType>(bytes[0] % 5);
  Harness& h = harness((bytes[0] & 0x80) != 0);
  h.run(h.pm->process_received_packet(tunnel::ZCPacket(tunnel::ByteBuf::copy_from(bytes.subspan(1)), kind)));
  // Still working: a plain data packet for this node reaches the interface.
  const std::array<std::uint8_t, 24> body{0x45};
  auto probe = tunnel::ZCPacket::from_payload(body);
  probe.fill_peer_manager_header(2, 1, tunnel::PacketType::Data);
  bool delivered = false;
  h.run(probe_delivery(h, std::move(probe), delivered));
  VELMORA_FUZZ_CHECK(delivered);
  return 0;
}
