// The platform cursor of a session: cursor rasters registered with the window's custom-cursor plug-in once per
// key at a scale kept within what a cursor can be, down-scaled with alpha-weighted averages (the PNG read back by
// Python's zlib), the predefined cursors, and the keys forgotten at close.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session_test_support.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/cursor_model.hpp"
#include "velmora/ui/models/predefined_cursors.hpp"

namespace velmora::ui::models {
namespace {

// Reads an 8-bit RGBA, non-interlaced PNG with Python's zlib and prints "width height" and then the pixel bytes
// in hex.
constexpr const char* kPngReader = R"(
import struct, sys, zlib
data = sys.stdin.buffer.read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
        assert depth == 8 and colour == 6 and interlace == 0, (depth, colour, interlace)
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
raw, out, prev, stride = zlib.decompress(idat), bytearray(), bytearray(w * 4), w * 4
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out += line
    prev = line
print(w, h)
print(out.hex())
)";

ImageHandle rgba_image(int width, int height, const std::vector<uint8_t>& pixels) {
  auto bytes = std::make_unique<uint8_t[]>(pixels.size());
  std::copy(pixels.begin(), pixels.end(), bytes.get());
  return std::make_shared<const DecodedImage>(width, height, PixelFormat::rgba8888, std::move(bytes),
                                              std::weak_ptr<PictureBufferPool>());
}

TEST(CursorRaster, ScalesAreKeptWithinWhatACursorCanBe) {
  std::vector<std::string> log;
  auto logger = [&](const std::string& line) { log.push_back(line); };
  std::vector<uint8_t> pixels(64 * 32 * 4, 200);
  auto made = makeCursorData("peer", "5", rgba_image(64, 32, pixels), 8, 4);
  ASSERT_TRUE(made);
  CursorData record = *made;
  ASSERT_TRUE(record.data.has_value());
  const std::vector<uint8_t> original = record.data.value();
  struct Case {
    double requested, used;
    int rasterWidth;
    bool logs;
    const char* what;
  } cases[] = {
      {1, 1, 64, false, "scale 1 is not resized"},
      {10, 8, 512, true, "512 / 64 at most"},
      {10, 8, 512, false, "the same rejection is reported once"},
      {0.1, 0.1875, 12, false, "12 / 64 at least when scaled (a smaller scale is not a rejection)"},
      {0, 0.1875, 12, true, "0 keeps the last scale"},
      {std::numeric_limits<double>::infinity(), 0.1875, 12, false, "still rejected: not reported again"},
      {std::nan(""), 0.1875, 12, false, "NaN keeps it too"},
      {0.5, 0.5, 32, false, "an accepted scale ends the run of rejections"},
      {-1, 0.5, 32, true, "a negative one starts a new run"},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_DOUBLE_EQ(record.checkUpdateScale(c.requested, logger), c.used) << c.what;
    EXPECT_EQ(record.rasterWidth, c.rasterWidth) << c.what;
    EXPECT_EQ(record.rasterHeight, static_cast<int>(std::ceil(32 * c.used))) << c.what;
    EXPECT_DOUBLE_EQ(record.hotx, 8.0 * record.rasterWidth / 64) << c.what;
    EXPECT_EQ(log.size(), c.logs ? 1u : 0u) << c.what;
    if (c.requested == 1) {
      ASSERT_TRUE(record.data.has_value()) << c.what;
      EXPECT_EQ(record.data.value(), original) << c.what;
    }
  }
  record.checkUpdateScale(10, logger);
  log.clear();
  record.checkUpdateScale(10, logger);
  record.checkUpdateScale(2, logger);
  record.checkUpdateScale(20, logger);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Cursor 5: rejected scale 20 for 64x32; using 8 (maximum raster side 512).");
  // The key names the scaled size: 64 x 8 = 512, times 10^7.
  EXPECT_EQ(record.updateGetKey(8, logger), "peer_5_5120000000_2560000000_512_256");
  // Pixels released: a new size drops the PNG instead of rescaling.
  record.releasePixels();
  record.checkUpdateScale(1, logger);
  EXPECT_FALSE(record.data.has_value());
}

TEST(CursorRaster, DownScalingWeighsColoursByAlphaAsPythonReadsIt) {
  // 4 x 2: a block of two opaque red and two transparent green pixels, then a block of four transparent ones.
  const std::vector<uint8_t> pixels = {
      255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
      255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
  };
  const std::vector<uint8_t> resized = resizeWithAlpha(pixels.data(), 4, 2, 2, 1);
  EXPECT_EQ(resized, (std::vector<uint8_t>{255, 0, 0, 127, 0, 0, 0, 0}));
  // Through a record scaled by 0.5 (the 12-pixel floor does not apply to a 32-pixel cursor at 0.5) the registered
  // PNG carries exactly these pixels.
  std::vector<uint8_t> big(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = big.data() + (y * 32 + x) * 4;
      if (x % 2 == 0) {
        p[0] = 255;
        p[3] = 255;
      } else {
        p[1] = 255;
      }
    }
  }
  auto made = makeCursorData("", "9", rgba_image(32, 32, big), 0, 0);
  ASSERT_TRUE(made);
  made->checkUpdateScale(0.5, {});
  ASSERT_TRUE(made->data);
  const std::string png(made->data->begin(), made->data->end());
  auto python = velmora::testing::run_python(kPngReader, {}, png);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 16 * 16; ++i) expected.insert(expected.end(), {255, 0, 0, 127});
  EXPECT_EQ(python.out, "16 16\n" + velmora::to_hex(expected) + "\n");
}

// A cursor of uneven size and alpha scaled by an uneven factor: the registered PNG, read by PIL, equals PIL's own
// block average weighted by alpha over the source pixels (each target pixel's block of source columns and rows,
// colours weighted by alpha, alpha averaged over the block, truncated to 8 bits). Also the 512 and 12 limits of
// the raster's side.
TEST(CursorRaster, ScaledRastersEqualPillowsAlphaWeightedAverage) {
  const int w = 37, h = 23;
  std::vector<uint8_t> pixels(static_cast<std::size_t>(w * h * 4));
  for (int i = 0; i < w * h; ++i) {
    pixels[i * 4 + 0] = static_cast<uint8_t>(i * 37 + 11);
    pixels[i * 4 + 1] = static_cast<uint8_t>(i * 91 + 3);
    pixels[i * 4 + 2] = static_cast<uint8_t>(i * 13);
    pixels[i * 4 + 3] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i * 53);  // some pixels fully transparent
  }
  const std::string source(pixels.begin(), pixels.end());
  constexpr const char* kPillow = R"(
import io, math, sys
from PIL import Image
w, h, scale = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
data = sys.stdin.buffer.read()
src, png = data[:w * h * 4], data[w * h * 4:]
out = Image.open(io.BytesIO(png)).convert('RGBA')
W, H = out.size
want = []
for py in range(H):
    top, bottom = math.floor(py * h / H), min(h, math.floor((py + 1) * h / H))
    for px in range(W):
        left, right = math.floor(w / W * px), min(w, math.floor(w / W * (px + 1)))
        sa = sr = sg = sb = n = 0
        for y in range(top, bottom):
            for x in range(left, right):
                r, g, b, a = src[(y * w + x) * 4:(y * w + x) * 4 + 4]
                sa += a; sr += r * a; sg += g * a; sb += b * a; n += 1
        want.append((0, 0, 0, 0) if sa == 0 else (int(sr / sa), int(sg / sa), int(sb / sa), int(sa / n)))
print(W, H, list(out.getdata()) == want)
)";
  struct Case {
    double scale;
    const char* result;
    const char* what;
  } cases[] = {
      {0.4, "15 10 True\n", "down by an uneven factor: ceil(37 x 0.4) x ceil(23 x 0.4)"},
      {0.1, "12 8 True\n", "at least 12 pixels on the longer side: 12 / 37"},
  };
  for (const Case& c : cases) {
    auto made = makeCursorData("", "u", rgba_image(w, h, pixels), 0, 0);
    ASSERT_TRUE(made);
    made->checkUpdateScale(c.scale, {});
    ASSERT_TRUE(made->data) << c.what;
    const std::string png(made->data->begin(), made->data->end());
    auto python = velmora::testing::run_python(kPillow, {std::to_string(w), std::to_string(h), std::to_string(c.scale)},
                                               source + png);
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(python.out, c.result) << c.what;
  }
  // Up to 512 pixels on the longer side at most: 37 x 20 would be 740.
  auto big = makeCursorData("", "b", rgba_image(w, h, pixels), 0, 0);
  ASSERT_TRUE(big);
  EXPECT_DOUBLE_EQ(big->checkUpdateScale(20, {}), 512.0 / 37);
  EXPECT_EQ(big->rasterWidth, 512);
  EXPECT_EQ(big->rasterHeight, static_cast<int>(std::ceil(23 * 512.0 / 37)));
}

TEST(CursorRaster, ThePredefinedCursors) {
  runtime::ObjectRegistry registry;
  PredefinedCursors& cursors = predefinedCursors(registry);
  EXPECT_EQ(&predefinedCursors(registry), &cursors) << "one set per window";
  struct Case {
    PredefinedCursor& cursor;
    const char* id;
    double hotx, hoty;
    int x, y;
    std::array<uint8_t, 3> colour;
  } cases[] = {
      {cursors.defaultCursor(), "-1", 16, 16, 16, 16, {0, 133, 255}},
      {cursors.forbiddenCursor(), "-2", 0, 0, 21, 13, {216, 30, 6}},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.cursor.image, nullptr) << c.id;
    ASSERT_TRUE(c.cursor.cache) << c.id;
    EXPECT_EQ(c.cursor.cache->id, c.id);
    EXPECT_EQ(c.cursor.cache->peerId, "");
    EXPECT_EQ(c.cursor.image->width(), 32);
    EXPECT_EQ(c.cursor.cache->hotx, c.hotx) << c.id;
    EXPECT_EQ(c.cursor.cache->hoty, c.hoty) << c.id;
    const uint8_t* p = c.cursor.image->bytes() + (c.y * 32 + c.x) * 4;
    EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), c.colour) << c.id;
    EXPECT_GT(p[3], 0) << c.id;
    EXPECT_EQ(c.cursor.image->bytes()[3], 0) << c.id << ": the corner is transparent";
  }
  const uint8_t* disc = cursors.defaultCursor().image->bytes() + (16 * 32 + 20) * 4;
  EXPECT_NEAR(disc[3], 0.4 * 255, 3) << "the disc is about 40 % opaque";
}

class PlatformCursors : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    context.messenger = &messenger;
    messenger.set_handler(runtime::MessengerEnd::kHost, kCustomCursorChannel,
                          [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                            plugin_calls.push_back(call);
                            const std::string* name = call.arguments.find("name")->as_string();
                            reply.success(call.method == "createCustomCursor" ? runtime::Value(*name) : runtime::Value());
                          });
    ShowRemoteCursorState::remove(registry, "123456789");
    start("123456789");
  }
  void push_cursor(const std::string& id, int width = 32, int height = 32) {
    std::vector<uint8_t> rgba(static_cast<std::size_t>(width * height * 4), 255);
    ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid().c_str(), id.c_str(), 4, 2, width, height, rgba.data()));
    settle();
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : plugin_calls) out.push_back(c.method + " " + *c.arguments.find("name")->as_string());
    return out;
  }
  CursorModel& cursors() { return ffi->cursorModel(); }
  std::size_t calls_of_shape() const { return calls("session_get_cursor_shape"); }

  runtime::Messenger messenger{scheduler};
  std::vector<runtime::MethodCall> plugin_calls;
};

TEST_F(PlatformCursors, ARasterIsRegisteredOncePerKeyAndTheShownKeyFollows) {
  EXPECT_EQ(cursors().buildCursorOfCache(nullptr, 1), PlatformCursor{}) << "nothing shown yet: the deferring cursor";
  push_cursor("7");
  const std::string key = std::to_string(cursors().instanceNumber()) + "_123456789_7_320000000_320000000_32_32";
  EXPECT_EQ(cursors().buildCursorOfCache(cursors().cacheRecord(), 1), PlatformCursor{key});
  EXPECT_EQ(cursors().buildCursorOfCache(cursors().cacheRecord(), 1), PlatformCursor{key});
  settle();
  ASSERT_EQ(plugin_calls.size(), 1u);
  const runtime::MethodCall& created = plugin_calls[0];
  EXPECT_EQ(created.method, "createCustomCursor");
  EXPECT_EQ(*created.arguments.find("name")->as_string(), key);
  EXPECT_EQ(*created.arguments.find("width")->as_int(), 32);
  EXPECT_EQ(*created.arguments.find("hotX")->as_double(), 4.0);
  EXPECT_EQ(created.arguments.find("buffer")->as_string()->substr(1, 3), "PNG");
  EXPECT_TRUE(logged("Register custom cursor with key " + key + " (4,2)"));
  EXPECT_EQ(cursors().shownKey(), key);
  EXPECT_TRUE(cursors().isRegistered("7"));

  // The forbidden cursor is registered and shown, but the key shown last stays.
  CursorData* forbidden = &*predefinedCursors(registry).forbiddenCursor().cache;
  const PlatformCursor shown = cursors().buildCursorOfCache(forbidden, 1);
  ASSERT_TRUE(shown.key);
  EXPECT_NE(*shown.key, key);
  EXPECT_EQ(cursors().shownKey(), key);

  // A registered cursor switched away from lets its pixels go; needed at a new scale, it is fetched again.
  push_cursor("8");
  ASSERT_NE(cursors().record("7"), nullptr);
  EXPECT_EQ(cursors().record("7")->image, nullptr);
  push({{"name", "cursor_id"}, {"id", "7"}});
  const std::size_t fetches = calls_of_shape();
  EXPECT_EQ(cursors().buildCursorOfCache(cursors().cacheRecord(), 2), PlatformCursor{key}) << "the last one stays";
  settle();
  EXPECT_EQ(calls_of_shape(), fetches + 1);

  // The close deletes every registered key.
  plugin_calls.clear();
  cursors().clear();
  settle();
  std::vector<std::string> deleted = methods();
  EXPECT_EQ(deleted.size(), 2u);
  for (const std::string& m : deleted) EXPECT_EQ(m.rfind("deleteCustomCursor ", 0), 0u) << m;
  EXPECT_FALSE(cursors().shownKey());
}

TEST_F(PlatformCursors, TwoModelsShowingTheSameCursorUseDifferentKeys) {
  push_cursor("7");
  const PlatformCursor first = cursors().buildCursorOfCache(cursors().cacheRecord(), 1);
  auto other = FFI::create(context, bridge::SessionId("9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"));
  other->start("123456789");
  settle();
  ASSERT_TRUE(backdoor->parlane_test_push_cursor(other->sessionId().text().c_str(), "7", 4, 2, 32, 32,
                                                 std::vector<uint8_t>(32 * 32 * 4, 255).data()));
  settle();
  const PlatformCursor second = other->cursorModel().buildCursorOfCache(other->cursorModel().cacheRecord(), 1);
  ASSERT_TRUE(first.key && second.key);
  EXPECT_NE(*first.key, *second.key);
  other->cursorModel().clear();
  other.reset();
  settle();
}

}  // namespace
}  // namespace velmora::ui::models
