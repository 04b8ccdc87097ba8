#pragma once
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "service/ipc/data.hpp"
#include "service/transport/bytes_codec.hpp"

namespace service::ipc::testing {

// Reads `text` and checks that it is accepted and written back as `rewritten` (itself when empty).
inline void expect_reads(const std::string& text, const std::string& rewritten = {}) {
  auto m = read_data(text);
  ASSERT_TRUE(m) << text << " -> " << m.error().message;
  EXPECT_EQ(write_data(*m), rewritten.empty() ? text : rewritten) << text;
}

// Reads `text` and checks that it is refused with a message containing `fragment`.
inline void expect_refused(const std::string& text, const std::string& fragment = {}) {
  auto m = read_data(text);
  ASSERT_FALSE(m) << text << " was accepted as " << write_data(*m);
  EXPECT_NE(m.error().message.find(fragment), std::string::npos) << text << " -> " << m.error().message;
}

inline Data read_ok(const std::string& text) {
  auto m = read_data(text);
  EXPECT_TRUE(m) << text << " -> " << (m ? "" : m.error().message);
  return m ? *m : Data(data::Empty{});
}

// `text` as one frame of the frame codec, as it travels on an IPC socket.
inline std::string frame_of(const std::string& text) {
  transport::ByteBuffer out;
  EXPECT_TRUE(transport::BytesCodec().encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out));
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace service::ipc::testing
