#pragma once
// What the interop tests across network namespaces share: files between the two sides, the echo checks, and no
// public STUN servers.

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

namespace service::webrtc::netns_peers {

using boost::asio::awaitable;
using namespace std::chrono_literals;

inline std::string wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) return text.str();
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("no " + path.string() + " within the limit");
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path.string() + ".tmp") << text;
  std::filesystem::rename(path.string() + ".tmp", path);
}

// WEBRTC_DEBUG=1 shows our debug log and aiortc's.
inline bool debugging() {
  const char* value = std::getenv("WEBRTC_DEBUG");
  return value != nullptr && *value != '\0';
}

// No built-in public STUN servers: the tests stay inside their namespaces.
inline SetupOptions no_public_servers() {
  SetupOptions options;
  options.ice_server_settings.builtin_stun_urls.clear();
  options.get_option = [](std::string_view) { return std::string(); };
  return options;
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

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace service::webrtc::netns_peers
