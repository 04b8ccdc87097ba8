// The mesh node's management portal, asked for its routes (see remote_portal.hpp). Each frame is a 4-byte
// little-endian length, a 16-byte packet header and an RPC packet; a request is of packet type 8, a reply of 9.

#include "velmora/platform/parlane/remote_portal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "velmora/base/protobuf_wire.hpp"

namespace velmora::platform::parlane {

namespace {

namespace pw = velmora::protowire;

constexpr uint8_t kRequestPacket = 8;
constexpr uint8_t kReplyPacket = 9;
constexpr std::size_t kMaxFrame = 1 << 20;
constexpr uint32_t kMaxPieces = 256;

struct Field {
  uint32_t number = 0;
  uint32_t type = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

// Calls `take` for each field of `message`; false when the message is not well formed.
template <typename Take>
bool each_field(std::string_view message, Take take) {
  const char* pos = message.data();
  const char* end = pos + message.size();
  while (pos < end) {
    pw::Tag tag;
    if (pw::read_tag(pos, end, tag) != pw::WireStatus::ok) return false;
    Field f{tag.field_number, tag.wire_type, 0, {}};
    if (tag.wire_type == pw::kVarint) {
      if (pw::read_varint(pos, end, f.varint) != pw::WireStatus::ok) return false;
    } else if (tag.wire_type == pw::kLengthDelimited) {
      const char* value_end = nullptr;
      if (pw::read_length(pos, end, value_end) != pw::WireStatus::ok) return false;
      f.bytes = std::string_view(pos, static_cast<std::size_t>(value_end - pos));
      pos = value_end;
    } else if (tag.wire_type == pw::kFixed32) {
      uint32_t v = 0;
      if (pw::read_fixed32(pos, end, v) != pw::WireStatus::ok) return false;
      f.varint = v;
    } else if (tag.wire_type == pw::kFixed64) {
      if (pw::read_fixed64(pos, end, f.varint) != pw::WireStatus::ok) return false;
    } else {
      return false;  // groups are no part of these messages
    }
    if (!take(f)) return false;
  }
  return true;
}

void put_bytes(std::string& out, uint32_t number, std::string_view bytes) {
  pw::append_tag(out, number, pw::kLengthDelimited);
  pw::append_varint(out, bytes.size());
  out.append(bytes);
}
void put_varint(std::string& out, uint32_t number, uint64_t value) {
  pw::append_tag(out, number, pw::kVarint);
  pw::append_varint(out, value);
}
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::optional<std::vector<RemoteRoute>> read_routes(std::string_view body) {
  std::string_view response;
  bool error = false;
  if (!each_field(body, [&](const Field& f) {
        if (f.number == 1 && f.type == pw::kLengthDelimited) response = f.bytes;
        if (f.number == 2) error = true;
        return true;
      }) ||
      error) {
    return std::nullopt;
  }
  std::vector<RemoteRoute> routes;
  const bool ok = each_field(response, [&](const Field& f) {
    if (f.number != 1) return true;
    if (f.type != pw::kLengthDelimited) return false;
    RemoteRoute route;
    const bool read = each_field(f.bytes, [&](const Field& r) {
      if (r.number == 1 && r.type == pw::kVarint) route.peer_id = static_cast<uint32_t>(r.varint);
      if (r.number == 6 && r.type == pw::kLengthDelimited) route.hostname = std::string(r.bytes);
      if (r.number == 8 && r.type == pw::kLengthDelimited) route.instance_id = std::string(r.bytes);
      return true;
    });
    if (read) routes.push_back(std::move(route));
    return read;
  });
  if (!ok) return std::nullopt;
  return routes;
}

}  // namespace

std::string remote_route_request(int64_t id) {
  std::string descriptor;
  put_bytes(descriptor, 2, "PeerManageRpc");
  put_bytes(descriptor, 3, "PeerManageRpc");
  put_varint(descriptor, 4, 3);  // list_route, the third method of the peer service
  std::string body;
  put_varint(body, 3, 5000);  // the portal's own timeout, in milliseconds
  std::string packet;
  put_varint(packet, 1, 1);
  put_varint(packet, 3, static_cast<uint64_t>(id));
  put_bytes(packet, 4, descriptor);
  put_bytes(packet, 5, body);
  put_varint(packet, 6, 1);
  put_varint(packet, 7, 1);
  std::string frame;
  put_le32(frame, static_cast<uint32_t>(16 + packet.size()));
  put_le32(frame, 1);  // from
  put_le32(frame, 0);  // to
  frame.push_back(static_cast<char>(kRequestPacket));
  frame.push_back(0);
  frame.push_back(1);
  frame.push_back(0);
  put_le32(frame, static_cast<uint32_t>(packet.size()));
  return frame + packet;
}

std::optional<std::vector<RemoteRoute>> RemoteRouteReply::feed(std::string_view bytes) {
  if (failed_) return std::nullopt;
  buffer_.append(bytes);
  while (buffer_.size() >= 4) {
    const uint32_t length = le32(buffer_.data());
    if (length < 16 || length > kMaxFrame) {
      failed_ = true;
      return std::nullopt;
    }
    if (buffer_.size() < 4 + std::size_t{length}) return std::nullopt;
    const std::string frame = buffer_.substr(4, length);
    buffer_.erase(0, 4 + std::size_t{length});
    if (static_cast<uint8_t>(frame[8]) != kReplyPacket) continue;
    int64_t txid = 0;
    uint64_t total = 1, index = 0, algo = 0;
    std::string_view body;
    const std::string_view packet = std::string_view(frame).substr(16);
    const bool ok = each_field(packet, [&](const Field& f) {
      if (f.number == 3 && f.type == pw::kVarint) txid = static_cast<int64_t>(f.varint);
      if (f.number == 5 && f.type == pw::kLengthDelimited) body = f.bytes;
      if (f.number == 7 && f.type == pw::kVarint) total = f.varint;
      if (f.number == 8 && f.type == pw::kVarint) index = f.varint;
      if (f.number == 10 && f.type == pw::kLengthDelimited) {
        return each_field(f.bytes, [&](const Field& c) {
          if (c.number == 1 && c.type == pw::kVarint) algo = c.varint;
          return true;
        });
      }
      return true;
    });
    if (!ok || total == 0 || total > kMaxPieces || index >= total || algo > 1) {
      // Compressed replies (algorithm 2 and up) are not asked for: the request accepts none.
      failed_ = ok ? failed_ || txid == id_ : true;
      if (failed_) return std::nullopt;
      continue;
    }
    if (txid != id_) continue;
    if (pieces_.empty()) pieces_.resize(total);
    if (pieces_.size() != total) {
      failed_ = true;
      return std::nullopt;
    }
    pieces_[index] = std::string(body);
    std::string joined;
    for (const auto& piece : pieces_) {
      if (!piece) return std::nullopt;
      joined += *piece;
    }
    auto routes = read_routes(joined);
    if (!routes) failed_ = true;
    return routes;
  }
  return std::nullopt;
}

std::optional<std::vector<RemoteRoute>> ask_remote_routes(const std::string& portal) {
  const auto colon = portal.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(portal.substr(colon + 1))));
  if (::inet_pton(AF_INET, portal.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::optional<std::vector<RemoteRoute>> out;
  static int64_t next_id = 0;
  const int64_t id = ++next_id;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const std::string request = remote_route_request(id);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      RemoteRouteReply reply(id);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      char chunk[16384];
      while (!out && !reply.failed() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        out = reply.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace velmora::platform::parlane
