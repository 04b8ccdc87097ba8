#pragma once
// What the interop tests across network namespaces share: what the benchmark shares with them
// (netns_support.hpp) and the echo checks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "service/webrtc/setup.hpp"
#include "service/webrtc/webrtc_stream.hpp"
#include "netns_support.hpp"

namespace service::webrtc::netns_peers {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// WEBRTC_DEBUG=1 shows our debug log and aiortc's.
inline bool debugging() {
  const char* value = std::getenv("WEBRTC_DEBUG");
  return value != nullptr && *value != '\0';
}

inline velmora::Bytes message_of(std::size_t length) {
  velmora::Bytes message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 11 + i / 257);
  return message;
}

// Each message sent comes back exactly.
inline awaitable<void> echo_checks(WebRtcStream& stream,
                                   std::vector<std::size_t> lengths = {1, 0, 60'001, 1'000'001}) {
  for (std::size_t length : lengths) {
    const velmora::Bytes message = message_of(length);
    auto sent = co_await stream.send(message);
    EXPECT_TRUE(sent) << length << ": " << sent.error().message;
    auto back = co_await stream.next();
    EXPECT_TRUE(back && back->has_value()) << length;
    if (back && back->has_value()) {
      EXPECT_EQ(**back, message) << length;
    }
  }
}

}  // namespace service::webrtc::netns_peers
