// ICE on libnice between two agents on loopback (explicit local addresses), and DTLS carried over the pair they
// select.
#include "service/webrtc/ice.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "service/webrtc/dtls.hpp"

namespace service::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(Ice, LinkLocalAddressesAreLeftOut) {
  const struct {
    const char* address;
    bool link_local;
  } cases[] = {{"fe80::1", true},         {"FE80::abcd%eth0", true}, {"febf::1", true},  {"fec0::1", false},
               {"2001:db8::1", false},    {"::1", false},            {"192.0.2.1", false}, {"nonsense", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ipv6_link_local(c.address), c.link_local) << c.address;
  for (const auto& address : default_local_addresses()) {
    EXPECT_FALSE(is_ipv6_link_local(address)) << address;
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_NE(address, "::1");
  }
  EXPECT_EQ(ice_state_name(IceState::Ready), "ready");
}

// One side: its agent and what its callbacks reported, under one lock.
struct Side {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  bool gathered = false;
  IceState state = IceState::Disconnected;
  std::deque<velmora::Bytes> datagrams;
  std::unique_ptr<IceAgent> agent;

  IceCallbacks callbacks() {
    return IceCallbacks{
        .on_local_candidate = [this](std::string c) { update([&] { candidates.push_back(std::move(c)); }); },
        .on_gathering_done = [this] { update([&] { gathered = true; }); },
        .on_state = [this](IceState s) { update([&] { state = s; }); },
        .on_datagram = [this](auto d) { update([&] { datagrams.emplace_back(d.begin(), d.end()); }); },
    };
  }
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

void connect(Side& a, Side& b) {
  ASSERT_TRUE(a.agent->gather());
  ASSERT_TRUE(b.agent->gather());
  ASSERT_TRUE(a.wait([&] { return a.gathered; }));
  ASSERT_TRUE(b.wait([&] { return b.gathered; }));
  ASSERT_TRUE(a.agent->set_remote_credentials(b.agent->local_ufrag(), b.agent->local_password()));
  ASSERT_TRUE(b.agent->set_remote_credentials(a.agent->local_ufrag(), a.agent->local_password()));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(from->mutex);
      texts = from->candidates;
    }
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
      EXPECT_TRUE(text.find(" typ host") != std::string::npos) << text;
      ASSERT_TRUE(to->agent->add_remote_candidate("candidate:" + text)) << text;
    }
    to->agent->remote_candidates_done();
  }
  auto usable = [](Side& s) { return s.state == IceState::Connected || s.state == IceState::Ready; };
  ASSERT_TRUE(a.wait([&] { return usable(a); })) << ice_state_name(a.state);
  ASSERT_TRUE(b.wait([&] { return usable(b); })) << ice_state_name(b.state);
}

TEST(Ice, TwoAgentsOnLoopbackConnectAndCarryDatagrams) {
  Side offerer, answerer;
  offerer.agent = std::move(*IceAgent::create({.controlling = true, .local_addresses = {"127.0.0.1"}},
                                              offerer.callbacks()));
  answerer.agent = std::move(*IceAgent::create({.controlling = false, .local_addresses = {"127.0.0.1"}},
                                               answerer.callbacks()));
  EXPECT_GE(offerer.agent->local_ufrag().size(), 4u);
  EXPECT_GE(offerer.agent->local_password().size(), 22u);
  connect(offerer, answerer);
  auto types = offerer.agent->selected_pair_types();
  ASSERT_TRUE(types);
  EXPECT_EQ(types->first, "host");
  EXPECT_EQ(types->second, "host");

  const velmora::Bytes ping{1, 2, 3, 4};
  ASSERT_TRUE(offerer.agent->send(ping));
  ASSERT_TRUE(answerer.wait([&] { return !answerer.datagrams.empty(); }));
  EXPECT_EQ(answerer.datagrams.front(), ping);
  ASSERT_TRUE(answerer.agent->send(velmora::Bytes(1200, 7)));
  ASSERT_TRUE(offerer.wait([&] { return !offerer.datagrams.empty(); }));
  EXPECT_EQ(offerer.datagrams.front().size(), 1200u);
}

TEST(Ice, DtlsOverTheSelectedPair) {
  Side offerer, answerer;
  offerer.agent = std::move(*IceAgent::create({.controlling = true, .local_addresses = {"127.0.0.1"}},
                                              offerer.callbacks()));
  answerer.agent = std::move(*IceAgent::create({.controlling = false, .local_addresses = {"127.0.0.1"}},
                                               answerer.callbacks()));
  connect(offerer, answerer);
  auto offer_identity = DtlsIdentity::generate();
  auto answer_identity = DtlsIdentity::generate();
  // The answerer is the DTLS client.
  auto server = DtlsTransport::create(DtlsRole::Server, *offer_identity, answer_identity->fingerprint(),
                                      [&](auto d) { (void)offerer.agent->send(d); });
  auto client = DtlsTransport::create(DtlsRole::Client, *answer_identity, offer_identity->fingerprint(),
                                      [&](auto d) { (void)answerer.agent->send(d); });
  ASSERT_TRUE((*server)->start());
  ASSERT_TRUE((*client)->start());
  std::vector<velmora::Bytes> server_got, client_got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((*server)->state() == DtlsTransport::State::Handshaking ||
         (*client)->state() == DtlsTransport::State::Handshaking) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::deque<velmora::Bytes> to_server, to_client;
    offerer.wait([&] { return !offerer.datagrams.empty(); }, 20ms);
    {
      std::lock_guard lock(offerer.mutex);
      to_server.swap(offerer.datagrams);
    }
    {
      std::lock_guard lock(answerer.mutex);
      to_client.swap(answerer.datagrams);
    }
    for (auto& d : to_server) (void)(*server)->receive(d, server_got);
    for (auto& d : to_client) (void)(*client)->receive(d, client_got);
    for (auto* t : {server->get(), client->get()}) {
      if (auto timer = t->next_timeout(); timer && timer->count() == 0) (void)t->on_timer();
    }
  }
  ASSERT_EQ((*server)->state(), DtlsTransport::State::Connected) << (*server)->failure();
  ASSERT_EQ((*client)->state(), DtlsTransport::State::Connected) << (*client)->failure();
  ASSERT_TRUE((*client)->send(velmora::Bytes{9, 9}));
  // A late retransmission of the handshake can arrive before the record: read datagrams until the message is in.
  const auto record_by = std::chrono::steady_clock::now() + 10s;
  while (server_got.empty() && std::chrono::steady_clock::now() < record_by) {
    offerer.wait([&] { return !offerer.datagrams.empty(); }, 20ms);
    std::deque<velmora::Bytes> to_server;
    {
      std::lock_guard lock(offerer.mutex);
      to_server.swap(offerer.datagrams);
    }
    for (auto& d : to_server) (void)(*server)->receive(d, server_got);
  }
  ASSERT_EQ(server_got.size(), 1u);
  EXPECT_EQ(server_got[0], (velmora::Bytes{9, 9}));
}

}  // namespace
}  // namespace service::webrtc
