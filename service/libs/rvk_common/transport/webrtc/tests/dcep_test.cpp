// DCEP messages against the layout Python's struct module packs (network byte order: type, channel type,
// priority, reliability, label length, protocol length, label, protocol).
#include "service/webrtc/dcep.hpp"

#include <gtest/gtest.h>

#include "velmora/testing/oracle.hpp"

namespace service::webrtc {
namespace {

// Gives the expected bytes from an encoder that shares no code with write_dcep. The fields travel
// to Python as decimal text in argv and come back as hex. The '!' format packs without padding, so
// the header is 1+1+2+4+2+2 = 12 bytes. Python counts the lengths after encoding, so a label of
// three characters with two accented ones counts as 5 bytes.
velmora::Bytes python_open(int channel_type, int priority, long reliability, const std::string& label,
                           const std::string& protocol) {
  auto packed = velmora::testing::run_python(
      "import struct,sys\n"
      "t,p,r,label,proto = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode(), "
      "sys.argv[5].encode()\n"
      "sys.stdout.write(struct.pack('!BBHIHH', 3, t, p, r, len(label), len(proto)).hex() + (label + proto).hex())\n",
      {std::to_string(channel_type), std::to_string(priority), std::to_string(reliability), label, protocol});
  if (packed.exit_code != 0) throw std::runtime_error("python failed: " + packed.err);
  velmora::Bytes out;
  // Two hex digits make one byte, so "0380" becomes 0x03, 0x80. The script writes no newline, so
  // the digits pair up exactly.
  for (std::size_t i = 0; i + 1 < packed.out.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(packed.out.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Dcep, OpenAsPythonPacksIt) {
  // Fields left out of an initialiser keep the defaults of DcepOpen. The set covers an empty
  // label, an empty protocol, a multi-byte label and the largest 32-bit reliability.
  const DcepOpen cases[] = {
      {.label = "bootstrap"},
      {.channel_type = 0x80, .priority = 256, .label = "u"},
      {.channel_type = 0x01, .priority = 512, .reliability = 3, .label = "rexmit", .protocol = "chat"},
      {.channel_type = 0x82, .reliability = 0xFFFFFFFF, .label = "\xc3\xa9t\xc3\xa9", .protocol = ""},
      {.label = "", .protocol = "p"},
  };
  for (const auto& open : cases) {
    const auto expected = python_open(open.channel_type, open.priority, open.reliability, open.label, open.protocol);
    EXPECT_EQ(write_dcep(open), expected) << open.label;
    // The parser reads Python's bytes, not ours, so a mistake shared by write_dcep and parse_dcep
    // can't cancel itself out.
    auto back = parse_dcep(expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(std::get<DcepOpen>(*back), open);
  }
  EXPECT_TRUE(DcepOpen{}.ordered());
  EXPECT_TRUE(DcepOpen{}.fully_reliable());
  EXPECT_FALSE(DcepOpen{.channel_type = 0x80}.ordered());
  EXPECT_FALSE(DcepOpen{.channel_type = 0x01}.fully_reliable());
  EXPECT_EQ(write_dcep(DcepAck{}), velmora::Bytes{0x02});
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*parse_dcep(velmora::Bytes{0x02})));
}

TEST(Dcep, Refusals) {
  // Fifteen bytes: the 12-byte header, two of label and one of protocol. The cases below that cut
  // or extend this message leave its length fields as they are, so the sizes disagree.
  const auto good = write_dcep(DcepOpen{.label = "ab", .protocol = "c"});
  velmora::Bytes bad_type = good;
  bad_type[1] = 0x03;
  velmora::Bytes bad_utf8 = good;
  // Offset 12 is the first byte after the header, the 'a' of the label. 0xFF occurs nowhere in
  // UTF-8, while the lengths stay right, so only the text check can refuse it.
  bad_utf8[12] = 0xFF;
  const struct {
    const char* name;
    velmora::Bytes bytes;
    const char* message;
  } cases[] = {
      {"empty", {}, "empty DCEP message"},
      {"ack with more", {0x02, 0x00}, "DCEP ACK with trailing bytes"},
      {"unknown type", {0x04}, "unknown DCEP message type 4"},
      {"short header", velmora::Bytes(good.begin(), good.begin() + 11), "DCEP OPEN shorter than its header"},
      {"cut label", velmora::Bytes(good.begin(), good.end() - 1), "DCEP OPEN lengths do not match its size"},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }(), "DCEP OPEN lengths do not match its size"},
      {"channel type 3", bad_type, "unknown DCEP channel type 3"},
      {"label not UTF-8", bad_utf8, "DCEP OPEN label or protocol is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dcep(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    // Comparing the text shows that the intended check refused the message, not an earlier one.
    EXPECT_EQ(parsed.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace service::webrtc
