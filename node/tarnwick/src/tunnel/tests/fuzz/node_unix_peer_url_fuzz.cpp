// The socket path an accepted unix peer names (the peer binds its own socket, so any bytes up to the path field's
// size), turned into the URL that the tunnel description carries. Properties: an unnamed or abstract address gives
// none; only the bytes before the first zero byte and within the path field count; a URL given is a unix URL whose
// text parses back to itself, is plain ASCII, and goes through the protobuf form of the tunnel description
// unchanged (a text that is not UTF-8 would make that description unencodable).
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::tunnel;
  const std::string path(reinterpret_cast<const char*>(data), size);
  const auto url = build_unix_url(path);
  if (path.empty() || path.front() == '\0') VELMORA_FUZZ_CHECK(!url);

  std::string counted = path.substr(0, std::min(path.size(), sizeof(sockaddr_un{}.sun_path)));
  counted = counted.substr(0, counted.find('\0'));
  const auto same = build_unix_url(counted);
  VELMORA_FUZZ_CHECK(url.has_value() == same.has_value());
  if (!url) return 0;
  VELMORA_FUZZ_CHECK(url->to_string() == same->to_string());

  const std::string& text = url->to_string();
  VELMORA_FUZZ_CHECK(url->scheme() == "unix");
  VELMORA_FUZZ_CHECK(text.rfind("unix:", 0) == 0);
  for (char c : text) VELMORA_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) < 0x7f);
  auto again = Url::parse(text);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(again->to_string() == text);

  const TunnelInfo info = make_tunnel_info("unix", "unix:///tmp/listener.sock", text, text);
  std::string wire;
  VELMORA_FUZZ_CHECK(info.SerializeToString(&wire));
  TunnelInfo back;
  VELMORA_FUZZ_CHECK(back.ParseFromString(wire));
  VELMORA_FUZZ_CHECK(remote_addr(back) == text && resolved_remote_addr(back) == text);
  return 0;
}
