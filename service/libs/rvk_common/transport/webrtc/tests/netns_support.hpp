#pragma once
// What the interop tests across network namespaces and the benchmark share: texts handed between two processes
// (one per namespace) through files, no public STUN servers, and the candidates of two of our streams carried
// through such files. A writer renames a finished file into place, so a reader that sees any content sees all of
// it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "service/webrtc/setup.hpp"
#include "service/webrtc/webrtc_stream.hpp"

namespace service::webrtc::netns_peers {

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
  const std::string unfinished = path.string() + ".tmp";
  std::ofstream out(unfinished);
  out << text;
  out.close();
  // A short write renamed into place would pass for the whole text.
  if (!out) throw std::runtime_error("cannot write " + unfinished);
  std::filesystem::rename(unfinished, path);
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// No built-in public STUN servers: the tests stay inside their namespaces.
inline SetupOptions no_public_servers() {
  SetupOptions options;
  options.ice_server_settings.builtin_stun_urls.clear();
  options.get_option = [](std::string_view) { return std::string(); };
  return options;
}

// This side's candidates, as hand_off_local_candidates gives them, one JSON text a line and "end" once gathering
// is complete, written to `mine`; the peer's, once its file is there, added to the stream.
inline boost::asio::awaitable<velmora::Result<void, transport::IoError>> exchange_candidates(
    WebRtcStream& stream, std::filesystem::path mine, std::filesystem::path theirs) {
  auto lines = std::make_shared<std::string>();
  CandidateSink collect = [lines](std::string json) -> boost::asio::awaitable<velmora::Result<void, transport::IoError>> {
    *lines += json + "\n";
    co_return velmora::Result<void, transport::IoError>{};
  };
  auto handed = co_await hand_off_local_candidates(stream, std::move(collect));
  if (!handed) co_return velmora::err(std::move(handed).error());
  write_file(mine, *lines + "end\n");
  std::istringstream in(wait_for_file(theirs));
  for (std::string line; std::getline(in, line) && line != "end";) {
    auto added = co_await add_remote_candidate(stream, line);
    if (!added) co_return added;
  }
  co_return velmora::Result<void, transport::IoError>{};
}

}  // namespace service::webrtc::netns_peers
