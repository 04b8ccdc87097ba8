// Our IPC JSON and framing against Python's json module and a Python agent on a unix socket.
#include <gtest/gtest.h>

#include <locale.h>
#include <unistd.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/option_fetch.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::ipc {
namespace {

// One message of every variant, with payloads that exercise escaping, signs and nesting.
std::vector<Data> sample_messages() {
  data::Login login;
  login.id = -7;
  login.peer_id = "peer \"1\"";
  login.name = "n\xC3\xA9\x01\t";
  login.from_switch = true;
  SyncConfigPair pair;
  pair.config.id = "123456789";
  pair.config.key_pair = {velmora::Bytes(64, 1), velmora::Bytes(32, 2)};
  pair.config.keys_confirmed = {{"a", true}, {"b", false}};
  pair.config2.nat_type = -1;
  pair.config2.socks = Socks5Server{"127.0.0.1:1080", "u", "p\\w"};
  pair.config2.options = {{"allow-websocket", "Y"}, {"x", "\n"}};
  return {
      login,
      data::ChatMessage{"hi\x7f"},
      data::SwitchPermission{"keyboard", true},
      data::SystemInfo{"info"},
      data::ClickTime{-1},
      data::MouseMoveTime{9223372036854775807LL},
      data::Authorize{},
      data::Close{},
      data::UserSid{4294967295u},
      data::OnlineStatus{data::OnlineStatusValue{-5, true}},
      data::Config{"name", std::nullopt},
      data::Options{TextMap{{"k", "v"}}},
      data::NatType{-2147483647 - 1},
      data::ConfirmedKey{data::KeyPairValue{velmora::Bytes{0, 255}, velmora::Bytes{}}},
      data::RawMessage{velmora::Bytes{1, 2, 3}},
      data::Socks{Socks5Server{"h", "", ""}},
      data::FS{fs::NewWrite{"/tmp/x", 3, 0, {{"a", 12}, {"b", 0}}, true, 12, 1}},
      data::Test{},
      data::SyncConfig{pair},
      data::ClipboardFileEnabled{false},
      data::PrivacyModeState{5, PrivacyModeState::OffByPeer, "text"},
      data::TestRendezvousServer{},
      data::Deployed{},
      data::Keyboard{keyboard::KeyClick{KeyboardKey::layout(U'\u00e9')}},
      data::KeyboardResponse{keyboard_response::GetKeyState{true}},
      data::Mouse{mouse::MoveTo{100, -20}},
      data::Control{control::Resolution{0, 1919, 0, 1079}},
      data::Theme{"dark"},
      data::Language{"\xE4\xB8\xAD\xE6\x96\x87"},
      data::Empty{},
      data::Disconnected{},
      data::DataPortableService{portable::Mouse{velmora::Bytes{8, 1}, 3, "x", 255, true, false}},
      data::SwitchSidesRequest{"r"},
      data::SwitchSidesUuid{"u", "k", SwitchUuidAction::Consume, std::nullopt},
      data::SwitchSidesBack{},
      data::UrlLink{"velmora://x?y=1&z=\"2\""},
      data::VoiceCallIncoming{},
      data::StartVoiceCall{},
      data::VoiceCallResponse{true},
      data::CloseVoiceCall{""},
      data::FileTransferLog{"a", "b"},
      data::CmErr{"e"},
      data::ReadJobInitResult{3, 0, false, 7, JobResult::success(velmora::Bytes{10, 3, 97})},
      data::FileBlockFromCM{3, 1, velmora::Bytes{9, 9}, true, 7},
      data::FileReadDone{1, 0, 3},
      data::FileReadError{7, 0, "denied", 3},
      data::FileDigestFromCM{1, 2, 18446744073709551615ULL, 4, true, 5},
      data::AllFilesResult{4, 7, "/tmp/a", JobResult::failure("x")},
      data::CheckHwcodec{},
      data::VideoConnCount{std::nullopt},
      data::WaylandScreencastRestoreToken{"k", "get"},
      data::HwCodecConfig{"{\"signature\":1}"},
      data::RemoveTrustedDevices{{velmora::Bytes{1, 2, 3}, velmora::Bytes{4}}},
      data::ClearTrustedDevices{},
      data::InstallOption{data::TextPair{"a", "b"}},
      data::ControllingSessionCount{2},
      data::SocksWs{data::SocksWsValue{std::nullopt, "Y"}},
      data::HasNoActiveConns{true},
      data::Whiteboard{"w", Cursor{10.5f, 3.0f, 4278190335u, -1, "t"}},
      data::ControlPermissionsRemoteModify{std::nullopt},
  };
}

// The one variant that does not come back equal: the file block's bytes have no JSON form.
const size_t kFileBlock = Data(data::FileBlockFromCM{}).index();

TEST(IpcInterop, SampleCoversEveryVariant) {
  auto samples = sample_messages();
  ASSERT_EQ(samples.size(), kDataVariants);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].index(), i);
}

TEST(IpcInterop, PythonJsonReadsAndRewritesEveryMessageIdentically) {
  auto samples = sample_messages();
  std::string input;
  std::vector<std::string> texts;
  for (const auto& m : samples) {
    texts.push_back(write_data(m));
    input += texts.back() + "\n";
  }
  auto r = velmora::testing::run_oracle("json_roundtrip.py", {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, texts[i]) << kDataVariantNames[i];
    // And our reader takes what we wrote back to the same value.
    auto back = read_data(texts[i]);
    ASSERT_TRUE(back) << back.error().message;
    if (i != kFileBlock) {
      EXPECT_EQ(*back, samples[i]) << kDataVariantNames[i];
    }
  }
}

// Every ASCII character, and non-ASCII ones at the edges of the UTF-8 lengths, the line and paragraph separators,
// the byte-order mark and the last plane, inside a text: Python's json writes each message exactly as we do (with
// ensure_ascii off), and what Python writes with every non-ASCII character escaped, the last plane as a surrogate
// pair, reads back to the same text.
TEST(IpcInterop, EveryCharacterIsWrittenAndReadAsPythonJsonDoes) {
  std::vector<uint32_t> code_points;
  for (uint32_t c = 0; c < 0x80; ++c) code_points.push_back(c);
  for (uint32_t c : {0x80u, 0x7FFu, 0x800u, 0x2028u, 0x2029u, 0xFEFFu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    code_points.push_back(c);
  }
  std::vector<Data> messages;
  std::string input;
  for (uint32_t c : code_points) {
    std::string text = "a";
    velmora::append_utf8(text, c);
    text += "b";
    messages.emplace_back(data::ChatMessage{text});
    input += write_data(messages.back()) + "\n";
  }
  auto same = velmora::testing::run_oracle("json_roundtrip.py", {}, input);
  ASSERT_EQ(same.exit_code, 0) << same.err;
  auto ascii = velmora::testing::run_python(
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps(json.loads(line), separators=(',', ':'), ensure_ascii=True))\n",
      {}, input);
  ASSERT_EQ(ascii.exit_code, 0) << ascii.err;
  std::istringstream same_lines(same.out);
  std::istringstream ascii_lines(ascii.out);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(code_points[i]);
    std::string python;
    ASSERT_TRUE(std::getline(same_lines, python));
    EXPECT_EQ(python, write_data(messages[i]));
    ASSERT_TRUE(std::getline(ascii_lines, python));
    auto back = read_data(python);
    ASSERT_TRUE(back) << python << " -> " << back.error().message;
    EXPECT_TRUE(*back == messages[i]) << python;
  }
}

// "-0" is a JSON integer whose value is zero: Python's json reads it as the int 0, and so must every integer member,
// unsigned ones included (a byte, a count, a block offset, a key code). Each text reads and writes back as Python
// rewrites it.
TEST(IpcInterop, NegativeZeroReadsAsTheZeroPythonReads) {
  const std::vector<std::string> texts = {
      R"({"t":"ClickTime","c":-0})",
      R"({"t":"UserSid","c":-0})",
      R"({"t":"ControllingSessionCount","c":-0})",
      R"({"t":"RawMessage","c":[-0,255]})",
      R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":-0,"file_num":1,"offset_blk":-0}}})",
      R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":3,"file_num":1,"file_size":-0,"last_modified":-0,"is_upload":false,"is_resume":true}}})",
      R"({"t":"FileDigestFromCM","c":{"id":3,"file_num":1,"last_modified":-0,"file_size":-0,"is_resume":false,"conn_id":7}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-0}}})",
      R"({"t":"Whiteboard","c":["s",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.5,"argb":-0,"btns":-0,"text":""}}]})",
  };
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  auto r = velmora::testing::run_oracle("json_roundtrip.py", {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto& text : texts) {
    std::string python;
    ASSERT_TRUE(std::getline(lines, python));
    ASSERT_EQ(python.find("-0"), std::string::npos) << python;
    auto m = read_data(text);
    ASSERT_TRUE(m) << text << " -> " << m.error().message;
    EXPECT_EQ(write_data(*m), python) << text;
  }
  // Below zero stays out of every unsigned range.
  for (const char* text : {R"({"t":"UserSid","c":-1})", R"({"t":"RawMessage","c":[-1]})"}) {
    auto m = read_data(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().message.find("invalid value"), std::string::npos) << m.error().message;
  }
}

// The app takes the user's locale at start (its UI toolkit does), and the same reader serves its main channel
// there: numbers must keep their "." whatever the locale. Python's float() reads them as JSON means them.
TEST(IpcInterop, CursorCoordinatesReadAsPythonReadsThemUnderACommaLocale) {
  velmora::testing::TempDir locales{"velmora-ipc-locale"};
  auto made = velmora::testing::run_process(
      {"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()});
  ASSERT_EQ(made.exit_code, 0) << "localedef (package locales) could not build de_DE.UTF-8: " << made.err;
  ASSERT_EQ(::setenv("LOCPATH", locales.path().c_str(), 1), 0);
  locale_t comma = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  ::unsetenv("LOCPATH");
  ASSERT_NE(comma, static_cast<locale_t>(0)) << "de_DE.UTF-8 built by localedef does not load";

  const std::vector<std::string> numbers = {"10.5", "-0.25", "0.1", "2.5e-3", "1.5E2", "3.4028234e38", "-7.0e-41",
                                            "123456789012345678901234567890.5", "1e-50"};
  std::string lines;
  for (const auto& n : numbers) lines += n + "\n";
  auto python = velmora::testing::run_python(
      "import struct, sys\n"
      "for line in sys.stdin:\n"
      "    print(struct.unpack('<I', struct.pack('<f', float(line)))[0])\n",
      {}, lines);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream expected(python.out);

  const locale_t previous = ::uselocale(comma);
  // The locale is in force on this thread: the C library's own reading stops at the ".".
  const double in_locale = std::strtod("10.5", nullptr);
  std::vector<std::optional<uint32_t>> read_bits;
  for (const auto& n : numbers) {
    auto m = read_data(R"({"t":"Whiteboard","c":["s",{"t":"Cursor","c":[)" + n + R"(,0,0,0,""]}]})");
    const auto* board = m ? std::get_if<data::Whiteboard>(&*m) : nullptr;
    const auto* cursor = board ? std::get_if<Cursor>(&board->event) : nullptr;
    std::optional<uint32_t> bits;
    if (cursor) {
      bits.emplace();
      std::memcpy(&*bits, &cursor->x, sizeof(float));
    }
    read_bits.push_back(bits);
  }
  ::uselocale(previous);
  ::freelocale(comma);
  ASSERT_EQ(in_locale, 10.0);

  for (size_t i = 0; i < numbers.size(); ++i) {
    uint32_t want = 0;
    ASSERT_TRUE(expected >> want);
    ASSERT_TRUE(read_bits[i]) << numbers[i] << " was refused";
    EXPECT_EQ(*read_bits[i], want) << numbers[i];
  }
}

using velmora::testing::run_coro;

struct PythonAgent {
  velmora::testing::TempDir dir{"velmora-ipc-py"};
  std::optional<velmora::testing::BackgroundProcess> process;

  PythonAgent() {
    auto out = dir / "agent.out";
    process.emplace(
        std::vector<std::string>{velmora::testing::debian_python(),
                                 (velmora::testing::component_dir() / "tests/oracles/ipc_echo_agent.py").string(),
                                 (dir / "ipc").string()},
        std::map<std::string, std::string>{}, out.string(), (dir / "agent.err").string());
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line == "READY") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "agent did not start: " << velmora::testing::read_file(dir / "agent.err");
  }
};

TEST(IpcInterop, PythonAgentEchoesEveryMessageOverTheFrameCodec) {
  PythonAgent agent;
  asio::io_context io;
  auto connection = run_coro(io, ipc_connect(1000, "", agent.dir.path().string()));
  ASSERT_TRUE(connection) << connection.error().message;
  auto samples = sample_messages();
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(run_coro(io, ipc_connection_send(*connection, samples[i])));
    auto echoed = run_coro(io, ipc_connection_next_timeout(*connection, 5000));
    ASSERT_TRUE(echoed) << echoed.error().message << velmora::testing::read_file(agent.dir / "agent.err");
    ASSERT_TRUE(echoed->has_value()) << kDataVariantNames[i];
    if (i != kFileBlock) {
      EXPECT_EQ(**echoed, samples[i]) << kDataVariantNames[i];
    }
  }
}

// Messages whose texts fill a frame of each header size to its last byte and one past it: Python's agent reads our
// headers with its own reading of the layout, answers in frames it makes itself, and both come through whole.
TEST(IpcInterop, PythonAgentEchoesMessagesAtEveryHeaderSizeBoundary) {
  PythonAgent agent;
  asio::io_context io;
  auto connection = run_coro(io, ipc_connect(1000, "", agent.dir.path().string()));
  ASSERT_TRUE(connection) << connection.error().message;
  const size_t envelope = write_data(Data(data::Theme{""})).size();
  for (size_t length : {size_t{63}, size_t{64}, size_t{16'383}, size_t{16'384}, size_t{4'194'303}, size_t{4'194'304}}) {
    SCOPED_TRACE(length);
    const Data message(data::Theme{std::string(length - envelope, 'x')});
    ASSERT_EQ(write_data(message).size(), length);
    ASSERT_TRUE(run_coro(io, ipc_connection_send(*connection, message)));
    auto echoed = run_coro(io, ipc_connection_next_timeout(*connection, 5000));
    ASSERT_TRUE(echoed) << echoed.error().message << velmora::testing::read_file(agent.dir / "agent.err");
    ASSERT_TRUE(echoed->has_value());
    EXPECT_TRUE(**echoed == message);
  }
}

struct MemoryStore : OptionStore {
  std::optional<TextMap> stored;
  TextMap get_options() override { return stored ? *stored : TextMap{{"local", "1"}}; }
  void set_options(TextMap options) override { stored = std::move(options); }
};

TEST(IpcInterop, OptionFetchRefusesAnAgentRunningAnotherExecutable) {
  PythonAgent agent;
  asio::io_context io;
  MemoryStore store;
  const OptionFetchSettings settings{agent.dir.path().string(), "Velmora", ::geteuid()};
  auto options = run_coro(io, ipc_get_options_async(store, settings));
  EXPECT_EQ(options, (TextMap{{"local", "1"}}));
  EXPECT_FALSE(store.stored);
}

}  // namespace
}  // namespace service::ipc
