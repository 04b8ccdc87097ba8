// Port forwards of the stand-in core, driven through the bridge as the port-forward page calls them: a rule is
// stored for the peer (read back by Python's json), and while the session lives a Python socket peer on loopback
// talks through the forwarded port to a Python server behind it, byte for byte, in both directions, on several
// connections at once. What the stand-in cannot forward (a target beyond this computer, RDP) fails clearly.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

// The server behind the forward answers each connection with every byte it received turned around (x -> 255 - x),
// after the client's end; the clients send every byte value many times over, at once, then check the answers
// and that the server saw the client's end (the half-close travels through the forward).
constexpr const char* kPeers = R"PY(
import socket, sys, threading
forward, target, clients = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
server = socket.socket(); server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", target)); server.listen(16); server.settimeout(60)
payload = bytes(range(256)) * 2048
def serve():
    for _ in range(clients):
        conn, _ = server.accept()
        def answer(c):
            got = bytearray()
            while True:
                chunk = c.recv(65536)
                if not chunk: break
                got += chunk
            c.sendall(bytes(255 - b for b in got)); c.close()
        threading.Thread(target=answer, args=(conn,)).start()
threading.Thread(target=serve, daemon=True).start()
results = [None] * clients
def client(i):
    s = socket.create_connection(("127.0.0.1", forward), timeout=60)
    data = payload[i:] + bytes([i])
    s.sendall(data); s.shutdown(socket.SHUT_WR)
    got = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        got += chunk
    results[i] = bytes(got) == bytes(255 - b for b in data)
threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(results)
)PY";

class PortForwards : public CoreFixture {
 protected:
  void add_session(const SessionId& id, bool port_forward) {
    ASSERT_TRUE(impl->sessionAddSync(id, peer, false, false, port_forward, false, false, "", false, "", false, {}));
  }
  template <class T>
  void ok(runtime::Task<T> task) {
    auto done = await(task);
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  }
  template <class T>
  std::string refused(runtime::Task<T> task) {
    auto done = await(task);
    EXPECT_FALSE(done);
    return done ? std::string() : done.error().code + ": " + done.error().message;
  }
  // The peer's stored rules as Python's json reads main_get_peer_sync.
  std::string stored_rules() {
    auto stored = impl->mainGetPeerSync(peer);
    EXPECT_TRUE(stored);
    auto python = velmora::testing::run_python(
        "import json, sys\nc = json.loads(sys.stdin.read())\nprint(c['port_forwards'])\n", {}, stored ? *stored : "");
    EXPECT_EQ(python.exit_code, 0) << python.err;
    return python.out;
  }

  const std::string peer = "123456789";
  const SessionId sid{"0f8fad5b-d9cb-469f-a165-70867728950e"};
};

TEST_F(PortForwards, BytesTravelBothWaysThroughTheForwardedPort) {
  add_session(sid, true);
  const int32_t forward = velmora::testing::free_loopback_port();
  const int32_t target = velmora::testing::free_loopback_port();
  ok(impl->sessionAddPortForward(sid, forward, "localhost", target));
  EXPECT_EQ(stored_rules(), "[[" + std::to_string(forward) + ", 'localhost', " + std::to_string(target) + "]]\n");
  auto talk = velmora::testing::run_python(kPeers, {std::to_string(forward), std::to_string(target), "6"});
  ASSERT_EQ(talk.exit_code, 0) << talk.err;
  EXPECT_EQ(talk.out, "[True, True, True, True, True, True]\n");

  ok(impl->sessionRemovePortForward(sid, forward));
  EXPECT_FALSE(velmora::testing::loopback_accepts(forward)) << "a removed rule stops listening";
  EXPECT_EQ(stored_rules(), "[]\n");
  EXPECT_EQ(refused(impl->sessionRemovePortForward(sid, forward)).substr(0, 9), "NOT_FOUND");
}

TEST_F(PortForwards, StoredRulesListenWhileAPortForwardSessionLives) {
  add_session(sid, true);
  const int32_t first = velmora::testing::free_loopback_port();
  const int32_t second = velmora::testing::free_loopback_port();
  ok(impl->sessionAddPortForward(sid, first, "127.0.0.1", 9));
  ok(impl->sessionAddPortForward(sid, second, "::1", 9));
  ok(impl->sessionAddPortForward(sid, first, "127.0.0.2", 10));  // the same local port: the rule is replaced
  EXPECT_EQ(stored_rules(), "[[" + std::to_string(second) + ", '::1', 9], [" + std::to_string(first) +
                                ", '127.0.0.2', 10]]\n");
  EXPECT_TRUE(velmora::testing::loopback_accepts(first));
  ok(impl->sessionClose(sid));
  EXPECT_FALSE(velmora::testing::loopback_accepts(first)) << "the forwards end with their session";
  EXPECT_FALSE(velmora::testing::loopback_accepts(second));

  const SessionId again{"7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  add_session(again, true);
  EXPECT_TRUE(velmora::testing::loopback_accepts(first)) << "a new port-forward session listens with the stored rules";
  EXPECT_TRUE(velmora::testing::loopback_accepts(second));
  ok(impl->sessionClose(again));
}

TEST_F(PortForwards, WhatCannotBeForwardedFailsAndStoresNothing) {
  add_session(sid, true);
  const int32_t port = velmora::testing::free_loopback_port();
  struct Case {
    int32_t local;
    std::string host;
    int32_t remote;
    std::string code;
  };
  const std::vector<Case> cases = {
      {port, "192.0.2.7", 80, "PORT_FORWARD_FAILED"},    // beyond this computer
      {port, "example.com", 80, "PORT_FORWARD_FAILED"},  // names are never resolved
      {port, "10.0.0.1", 80, "PORT_FORWARD_FAILED"},
      {port, "::2", 80, "PORT_FORWARD_FAILED"},
      {0, "localhost", 80, "PORT_FORWARD_FAILED"},
      {70000, "localhost", 80, "PORT_FORWARD_FAILED"},
      {port, "localhost", 0, "PORT_FORWARD_FAILED"},
      {port, "localhost", -1, "PORT_FORWARD_FAILED"},
  };
  for (const Case& c : cases) {
    const std::string error = refused(impl->sessionAddPortForward(sid, c.local, c.host, c.remote));
    EXPECT_EQ(error.substr(0, c.code.size()), c.code) << c.host << " " << c.local << " " << c.remote << ": " << error;
  }
  EXPECT_EQ(stored_rules(), "[]\n");
  EXPECT_FALSE(velmora::testing::loopback_accepts(port));

  // A port another program listens on cannot be taken.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  EXPECT_NE(refused(impl->sessionAddPortForward(sid, port, "localhost", 80)).find("cannot listen"), std::string::npos);
  ::close(busy);
  EXPECT_EQ(stored_rules(), "[]\n");

  EXPECT_EQ(refused(impl->sessionNewRdp(sid)).substr(0, 13), "NOT_SUPPORTED");
  const SessionId desktop{"16fd2706-8baf-433b-82eb-8c7fada847da"};
  add_session(desktop, false);
  EXPECT_EQ(refused(impl->sessionAddPortForward(desktop, port, "localhost", 80)).substr(0, 16), "NOT_PORT_FORWARD");
  // An RDP connection, counted as a port forward, forwards none of the peer's rules.
  const SessionId rdp{"9c5b94b1-35ad-49bb-b118-8e8fc24abf80"};
  ASSERT_TRUE(impl->sessionAddSync(rdp, peer, false, false, true, true, false, "", false, "", false, {}));
  EXPECT_EQ(refused(impl->sessionAddPortForward(rdp, port, "localhost", 80)).substr(0, 16), "NOT_PORT_FORWARD");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
