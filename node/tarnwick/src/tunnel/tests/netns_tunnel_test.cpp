// A TCP tunnel between two network namespaces joined by a veth pair.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::testing::run_coro;

TEST(NetnsTcpTunnel, PacketsCrossAVethPairBothWays) {
  velmora::testing::NetLab lab;
  auto& a = lab.add_namespace("tna");
  auto& b = lab.add_namespace("tnb");
  lab.add_veth(a, "veth-a", b, "veth-b");
  lab.add_address(a, "veth-a", "10.77.0.1/24");
  lab.add_address(b, "veth-b", "10.77.0.2/24");

  std::promise<std::uint16_t> port_promise;
  auto port_future = port_promise.get_future();
  std::exception_ptr server_failure;
  std::optional<TunnelInfo> accepted_info;
  std::thread server([&] {
    try {
      b.enter();
      asio::io_context io;
      run_coro(io, [&]() -> asio::awaitable<void> {
        // Bound to the address of veth-b, so the socket is bound to that interface too.
        TcpTunnelListener listener(Url::parse("tcp://10.77.0.2:0").value());
        auto r = co_await listener.listen();
        if (!r) throw std::runtime_error("listen: " + display(r.error()));
        port_promise.set_value(*listener.local_url().port());
        auto t = co_await listener.accept();
        if (!t) throw std::runtime_error("accept: " + display(t.error()));
        accepted_info = (*t)->info();
        auto [stream, sink] = (*t)->split();
        // Echo every packet back with its from/to swapped.
        while (auto item = co_await stream->next()) {
          if (!*item) break;
          auto h = item->value().peer_manager_header();
          auto reply = ZCPacket::from_payload(item->value().payload());
          reply.fill_peer_manager_header(h->to_peer_id, h->from_peer_id, PacketType::Data);
          (void)co_await sink->wait_ready();
          (void)sink->push(std::move(reply));
          (void)co_await sink->flush();
        }
      }());
    } catch (...) {
      server_failure = std::current_exception();
      try {
        port_promise.set_value(0);
      } catch (...) {
      }
    }
  });

  std::uint16_t port = port_future.get();
  ASSERT_NE(port, 0);
  std::optional<TunnelInfo> dialled_info;
  std::size_t echoed = 0;
  a.in([&] {
    asio::io_context io;
    run_coro(io, [&]() -> asio::awaitable<void> {
      TcpTunnelConnector connector(Url::parse("tcp://10.77.0.2:" + std::to_string(port)).value());
      auto t = co_await connector.connect();
      if (!t) throw std::runtime_error("connect: " + display(t.error()));
      dialled_info = (*t)->info();
      auto [stream, sink] = (*t)->split();
      for (std::uint32_t i = 0; i < 50; ++i) {
        auto p = ZCPacket::from_payload(std::string(1400, static_cast<char>('a' + i % 26)));
        p.fill_peer_manager_header(10 + i, 99, PacketType::Data);
        (void)co_await sink->wait_ready();
        (void)sink->push(std::move(p));
        (void)co_await sink->flush();
        auto back = co_await stream->next();
        if (!back || !*back) break;
        auto h = back->value().peer_manager_header();
        if (h->from_peer_id == 99 && h->to_peer_id == 10 + i && back->value().payload().size() == 1400 &&
            back->value().payload()[0] == static_cast<std::uint8_t>('a' + i % 26)) {
          ++echoed;
        }
      }
      (void)co_await sink->close();
    }());
  });
  server.join();
  if (server_failure) std::rethrow_exception(server_failure);
  EXPECT_EQ(echoed, 50u);
  ASSERT_TRUE(dialled_info && accepted_info);
  EXPECT_EQ(local_addr(*dialled_info), remote_addr(*accepted_info));
  EXPECT_EQ(local_addr(*accepted_info), "tcp://10.77.0.2:" + std::to_string(port));
  EXPECT_TRUE(local_addr(*dialled_info)->starts_with("tcp://10.77.0.1:"));
}

}  // namespace
}  // namespace tarnwick::tunnel
