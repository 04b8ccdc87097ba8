// The connection manager's avatar: pictures that Python's zlib and struct write as PNG decode (and are cropped to
// cover), a PNG that states a huge size or no image at all gives nothing, an address of another scheme shows the
// fallback, and an http address served by Python's http.server on loopback shows its picture, while a body past
// the cap, a server that does not answer in time and a text body leave the fallback. A fetched address is asked
// once per window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/pages/cm_avatar.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using namespace std::chrono_literals;

// A PNG of w by h: red pixels, or noise that does not compress (for a large body).
const char* kPngWriter = R"PY(
import os, struct, sys, zlib
def png(w, h, noise=False, stated=None):
    sw, sh = stated or (w, h)
    raw = b''.join(b'\x00' + (os.urandom(w * 3) if noise else b'\xff\x00\x00' * w) for _ in range(h))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', sw, sh, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
)PY";

QByteArray python_png(const std::string& call) {
  const auto result = velmora::testing::run_python(std::string(kPngWriter) + "sys.stdout.buffer.write(" + call + ")\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return QByteArray(result.out.data(), static_cast<qsizetype>(result.out.size()));
}

TEST(CmAvatar, DecodesPicturesWithinThePixelLimitOnly) {
  velmora::testing_qt::qt_app();
  struct Case {
    const char* what;
    QByteArray bytes;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"a small picture", python_png("png(3, 2)"), true},
      {"at the limit", python_png("png(2048, 1)"), true},
      {"a side past the limit", python_png("png(2049, 1)"), false},
      {"a header stating 100000 by 100000 over a tiny body", python_png("png(1, 1, stated=(100000, 100000))"), false},
      {"no image", QByteArray("GIF89a?"), false},
      {"nothing", QByteArray(), false},
  };
  for (const Case& c : cases) {
    const auto image = decodeAvatarImage(c.bytes, 70);
    EXPECT_EQ(image.has_value(), c.decodes) << c.what;
    if (image) {
      EXPECT_EQ(image->size(), QSize(70, 70)) << c.what;
      EXPECT_EQ(QColor(image->pixel(35, 35)), QColor(Qt::red)) << c.what;
    }
  }
}

TEST(CmAvatar, OnlyDataAndWebAddressesAreLoaded) {
  struct Case {
    std::string avatar;
    CmAvatarKind kind;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", CmAvatarKind::data}, {"  https://example.invalid/a.png ", CmAvatarKind::web},
      {"http://127.0.0.1/a.png", CmAvatarKind::web},        {"file:///etc/passwd", CmAvatarKind::fallback},
      {"ftp://host/a.png", CmAvatarKind::fallback},        {"data:text/html,<b>x</b>", CmAvatarKind::fallback},
      {"", CmAvatarKind::fallback},                        {"HTTP://HOST/a.png", CmAvatarKind::fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(cmAvatarKind(c.avatar), c.kind) << c.avatar;
}

const char* kServer = R"PY(
import http.server, sys, time
pictures = {'/ok.png': png(4, 4), '/big.png': png(64, 64, noise=True)}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], 'a') as log:
            log.write(self.path + '\n')
        if self.path == '/slow.png':
            time.sleep(3)
        body = pictures.get(self.path, b'not a picture')
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open(sys.argv[1], 'w') as out:
    out.write(str(server.server_address[1]))
server.serve_forever()
)PY";

class CmAvatarWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    const std::filesystem::path script = dir.path() / "server.py";
    std::ofstream(script) << kPngWriter << kServer;
    port_file = dir.path() / "port";
    log_file = dir.path() / "asked";
    server = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{velmora::testing::debian_python(), script.string(), port_file.string(),
                                 log_file.string()});
    ASSERT_TRUE(velmora::testing_qt::spin_until(
        [&] {
          std::ifstream in(port_file);
          return static_cast<bool>(in >> port) && port > 0;
        },
        10s))
        << "the Python server did not start";
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::vector<std::string> asked() {
    std::ifstream in(log_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  velmora::testing::TempDir dir;
  std::filesystem::path port_file, log_file;
  std::unique_ptr<velmora::testing::BackgroundProcess> server;
  int port = 0;
};

TEST_F(CmAvatarWebTest, AFetchedPictureReplacesTheFallbackWithinItsLimits) {
  struct Case {
    const char* path;
    bool picture;
  };
  const std::vector<Case> cases = {
      {"/ok.png", true},
      {"/big.png", false},   // about 12 KiB of noise against a cap of 4 KiB
      {"/slow.png", false},  // the server waits 3 s against a limit of 300 ms
      {"/text", false},
  };
  CmAvatarCache cache;
  for (const Case& c : cases) {
    auto* fallback = new QLabel(QStringLiteral("A"));
    CmAvatarView view(url(c.path), 70, 10, fallback, &cache, CmAvatarLimits{300ms, 4096});
    view.show();
    ASSERT_TRUE(velmora::testing_qt::spin_until([&] { return !view.fetching(); }, 10s)) << c.path;
    EXPECT_EQ(view.showsPicture(), c.picture) << c.path;
    EXPECT_EQ(fallback->isVisible(), !c.picture) << c.path;
  }
  // The card is rebuilt: the address is not asked again, and the picture (or its failure) stays.
  const std::size_t before = asked().size();
  CmAvatarView again(url("/ok.png"), 70, 10, new QLabel(QStringLiteral("A")), &cache, CmAvatarLimits{300ms, 4096});
  EXPECT_FALSE(again.fetching());
  EXPECT_TRUE(again.showsPicture());
  CmAvatarView failed(url("/text"), 70, 10, new QLabel(QStringLiteral("A")), &cache, CmAvatarLimits{300ms, 4096});
  EXPECT_FALSE(failed.fetching());
  EXPECT_FALSE(failed.showsPicture());
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  EXPECT_EQ(asked().size(), before);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
