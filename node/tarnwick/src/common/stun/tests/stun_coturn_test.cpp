// A binding request built by our codec, answered by Debian's coturn (turnserver, STUN only) on the loopback of a
// network namespace of the test; our codec reads the answer, which must name our own address.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <boost/asio/ip/udp.hpp>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::stun {
namespace {

TEST(StunCoturn, AnswersOurRequestWithOurAddress) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("stc");
  velmora::testing::TempDir dir;
  velmora::testing::BackgroundProcess coturn(
      ns.wrap({"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1", "--listening-port=3478", "--no-tls",
               "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file=" + (dir / "turn.log").string(),
               "--simple-log", "--pidfile=" + (dir / "turn.pid").string()}));

  ns.in([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(3478);

    StunMessage request;
    request.transaction_id = make_marked_transaction_id(std::random_device{}());
    auto bytes = encode_stun_message(request);
    ASSERT_TRUE(bytes);
    // coturn takes a moment to start: the request is repeated until it answers (waiting for a child process is
    // where real time is the point), at most for 10 seconds.
    std::vector<std::uint8_t> answer(2048);
    ssize_t n = -1;
    for (int attempt = 0; attempt < 100 && n < 0; ++attempt) {
      ASSERT_EQ(::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
                static_cast<ssize_t>(bytes->size()));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) n = ::recv(fd, answer.data(), answer.size(), 0);
    }
    ::close(fd);
    ASSERT_GT(n, 0) << "coturn (turnserver) did not answer: is coturn installed?";
    answer.resize(static_cast<std::size_t>(n));

    auto decoded = decode_stun_message(answer);
    ASSERT_TRUE(decoded) << debug_string(decoded.error());
    const StunMessage& m = decoded.value();
    EXPECT_EQ(m.message_class, StunMessageClass::SuccessResponse);
    EXPECT_EQ(m.method, kBindingMethod);
    EXPECT_EQ(m.transaction_id, request.transaction_id);
    const TransportAddress ours{boost::asio::ip::make_address("127.0.0.1"), ntohs(local.sin_port)};
    ASSERT_NE(m.first<XorMappedAddress>(), nullptr) << debug_string(m);
    EXPECT_EQ(m.first<XorMappedAddress>()->address, ours);
    if (const auto* mapped = m.first<MappedAddress>()) {
      EXPECT_EQ(mapped->address, ours);
    }
    // What coturn sent encodes back to the same bytes.
    EXPECT_EQ(*encode_stun_message(m), answer);
  });
}

}  // namespace
}  // namespace tarnwick::stun
