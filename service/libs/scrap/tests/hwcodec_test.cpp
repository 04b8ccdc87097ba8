// The hardware-codec configuration: its JSON reader and writers, the file read back by Python's tomllib and json,
// a text that does not read leaving a good configuration in place, a store the file system refuses, and the
// probe's start rules.
#include "service/scrap/hwcodec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/config/config.hpp"
#include "service_sandbox.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>

#include <thread>

namespace service::scrap {
namespace {

class HwCodec : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    reset_hwcodec_state();
  }
  void TearDown() override {
    reset_hwcodec_state();
    ServiceSandbox::TearDown();
  }
};

const char* const kTwoCodecs =
    R"({"signature":42,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":0,)"
    R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[{"name":"hevc","mc_name":"m","format":"H265",)"
    R"("priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_NONE","later":true}],"newer":{}})";

TEST(HwCodecJson, ReadsAndWritesTheRecord) {
  auto config = parse_hwcodec_config(kTwoCodecs);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->signature, 42u);
  ASSERT_EQ(config->ram_encode.size(), 1u);
  EXPECT_EQ(config->ram_encode[0].hwdevice, HwDeviceType::VideoToolbox);
  ASSERT_EQ(config->ram_decode.size(), 1u);
  EXPECT_EQ(config->ram_decode[0].format, CodecFormat::H265);
  EXPECT_EQ(config->ram_decode[0].priority, -3);
  // The codec's mc_name is never written: the compact form equals Python's own compact dump of the record.
  const std::string compact = hwcodec_config_json(*config);
  auto python = velmora::testing::run_python(
      "import json,sys\n"
      "d=json.loads(sys.argv[1])\n"
      "c=lambda x:{'name':x['name'],'format':x['format'],'priority':x['priority'],'hwdevice':x['hwdevice']}\n"
      "r={'signature':d['signature'],'ram_encode':[c(x) for x in d['ram_encode']],"
      "'ram_decode':[c(x) for x in d['ram_decode']]}\n"
      "print(json.dumps(r,separators=(',',':')),end='')\n"
      "print('|'+json.dumps(r,indent=2),end='')",
      {kTwoCodecs});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const auto bar = python.out.find('|');
  EXPECT_EQ(compact, python.out.substr(0, bar));
  EXPECT_EQ(hwcodec_config_pretty_json(*config), python.out.substr(bar + 1));
  // Missing members of the record are allowed.
  auto empty = parse_hwcodec_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, HwCodecConfig{});
}

// A skipped member is only read as JSON: keys given twice inside it do not reject the text, while a key given
// twice in the record or in a codec does (below). Python's json reads the same known members.
TEST(HwCodecJson, LooksNotInsideSkippedMembers) {
  const char* const cases[] = {
      R"({"signature":7,"newer":{"a":1,"a":2}})",
      R"({"signature":7,"newer":[{"a":1,"a":2}],"ram_encode":[]})",
      R"({"ram_encode":[{"name":"x","mc_name":{"k":1,"k":2},"format":"VP9","priority":5,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI","later":[{"k":1,"k":1}]}]})",
  };
  for (const char* text : cases) {
    auto config = parse_hwcodec_config(text);
    ASSERT_TRUE(config) << text << ": " << config.error();
    auto python = velmora::testing::run_python(
        "import json,sys\n"
        "d=json.loads(sys.argv[1])\n"
        "c=lambda x:{'name':x['name'],'format':x['format'],'priority':x['priority'],'hwdevice':x['hwdevice']}\n"
        "r={'signature':d.get('signature',0),'ram_encode':[c(x) for x in d.get('ram_encode',[])],"
        "'ram_decode':[c(x) for x in d.get('ram_decode',[])]}\n"
        "print(json.dumps(r,separators=(',',':')),end='')",
        {text});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(hwcodec_config_json(*config), python.out) << text;
  }
}

TEST(HwCodecJson, RejectsTheWholeText) {
  const char* const cases[] = {
      "",
      "[]",
      R"({"signature":1,"signature":2})",
      R"({"signature":1,"newer":1,"newer":2})",
      R"({"signature":-1})",
      R"({"signature":1.5})",
      R"({"signature":"1"})",
      R"({"ram_encode":[{"name":"x","format":"h264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":"x","format":"H264","priority":1,"hwdevice":"NONE"}]})",
      R"({"ram_encode":[{"name":"x","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":7,"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":{"name":"x"}})",
      R"({"ram_decode":[{"name":"x","name":"y","format":"AV1","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_hwcodec_config(text)) << text;
}

TEST_F(HwCodec, TheFileReadByTomllibHoldsTheRecord) {
  EXPECT_FALSE(hwcodec_config_is_set());
  EXPECT_FALSE(get_hwcodec_config_if_set());
  set_hwcodec_config(kTwoCodecs);
  ASSERT_TRUE(hwcodec_config_is_set());
  const auto stored = get_hwcodec_config_if_set();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *parse_hwcodec_config(kTwoCodecs));
  const auto file = config::Config::file_path("_hwcodec");
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  auto python = velmora::testing::run_python(
      "import json,os,stat,sys,tomllib\n"
      "p=sys.argv[1]\n"
      "d=tomllib.load(open(p,'rb'))\n"
      "assert list(d)==['config'],d\n"
      "print(oct(stat.S_IMODE(os.stat(p).st_mode)))\n"
      "print(json.dumps(json.loads(d['config']),sort_keys=True))",
      {file.string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  nlohmann::json expected = nlohmann::json::parse(hwcodec_config_json(*stored));
  const auto lines = python.out.substr(python.out.find('\n') + 1);
  EXPECT_EQ(python.out.substr(0, 6), "0o600\n");
  EXPECT_EQ(nlohmann::json::parse(lines), expected);
}

TEST_F(HwCodec, AnUnreadableTextChangesNothing) {
  set_hwcodec_config(kTwoCodecs);
  const auto file = config::Config::file_path("_hwcodec");
  const std::string before = velmora::testing::read_file(file);
  for (const char* text : {"not json", R"({"signature":-1})", R"({"ram_encode":[{"name":"x"}]})"}) {
    set_hwcodec_config(text);
    EXPECT_EQ(get_hwcodec_config_if_set(), parse_hwcodec_config(kTwoCodecs).value()) << text;
    EXPECT_EQ(velmora::testing::read_file(file), before) << text;
  }
  EXPECT_TRUE(logs_.contains("Ignoring an unreadable hwcodec config"));
  // Before any good text, an unreadable one leaves the flag down and writes no file.
  reset_hwcodec_state();
  std::filesystem::remove(file);
  set_hwcodec_config("{");
  EXPECT_FALSE(hwcodec_config_is_set());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HwCodec, AStoreTheFileSystemRefusesKeepsTheFileAndStillSetsTheRecord) {
  const char* const kOneCodec =
      R"({"signature":7,"ram_encode":[],"ram_decode":[{"name":"vp9","format":"VP9","priority":1,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})";
  const auto file = config::Config::file_path("_hwcodec");
  const auto directory = file.parent_path();
  struct Fault {
    const char* name;
    std::function<void()> make;
    std::function<void()> lift;
    const char* error;
  };
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const Fault faults[] = {
      // A write cut short, as a full disk does: the file-size limit fails it part way.
      {"the write fails part way",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = unlimited;
         small.rlim_cur = 16;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [&] {
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "File too large"},
      // Something else holds the file's name: the rename fails.
      {"a directory in the file's place",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       [&] { std::filesystem::remove(file); }, "Is a directory"},
  };
  for (const auto& fault : faults) {
    reset_hwcodec_state();
    logs_.clear();
    set_hwcodec_config(kTwoCodecs);
    const std::string before = velmora::testing::read_file(file);
    fault.make();
    set_hwcodec_config(kOneCodec);
    fault.lift();
    // The record and the flag are the new ones all the same.
    EXPECT_EQ(get_hwcodec_config_if_set(), parse_hwcodec_config(kOneCodec).value()) << fault.name;
    EXPECT_TRUE(logs_.contains(std::string("Failed to store _hwcodec config: ") + fault.error))
        << fault.name;
    // Nothing but the file (or what stands in its place) is left in the directory: no temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      EXPECT_TRUE(entry.path().filename().string().find("_hwcodec") != std::string::npos ||
                  entry.path().extension() == ".toml")
          << fault.name << ": " << entry.path();
    }
    if (std::filesystem::is_regular_file(file)) {
      EXPECT_EQ(velmora::testing::read_file(file), before) << fault.name;  // the earlier good file survives
    }
    // Once there is room again the next store is kept, as Python's tomllib reads it.
    set_hwcodec_config(kOneCodec);
    auto python = velmora::testing::run_python(
        "import json,sys,tomllib\nprint(json.loads(tomllib.load(open(sys.argv[1],'rb'))['config'])['signature'])",
        {file.string()});
    EXPECT_EQ(python.out, "7\n") << fault.name << python.err;
  }
}

TEST_F(HwCodec, TheProbeStartsOnceAndNotWhenDisabledOrSet) {
  int started = 0;
  auto probe = [&] { ++started; };
  config::Config::set_option("enable-hwcodec", "N");
  start_hwcodec_check(probe);
  EXPECT_EQ(started, 0);
  config::Config::set_option("enable-hwcodec", "");
  start_hwcodec_check(probe);
  start_hwcodec_check(probe);
  EXPECT_EQ(started, 1);
  reset_hwcodec_state();
  set_hwcodec_config("{}");
  start_hwcodec_check(probe);
  EXPECT_EQ(started, 1);
}

// The probe child: a script in place of the executable, run with "--check-hwcodec-config" and waited for on a
// manual clock that moves on only after 20 ms of real time, so a child that ends at once is seen ending.
class HwCodecChild : public HwCodec {
 protected:
  std::string script(const std::string& body) {
    const auto path = dir_.path() / "Velmora";
    velmora::testing::write_file(path, "#!/bin/sh\necho \"$@\" > '" + (dir_.path() / "args").string() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  velmora::async::Duration run(const std::string& executable) {
    velmora::async::ManualClock clock;
    boost::asio::io_context io;
    clock.attach(io);
    const auto start = clock.now();
    auto advance = velmora::testing::advance_when_idle(clock);
    velmora::testing::run_coro(io, run_hwcodec_check_child(executable, clock), {.when_idle = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return advance();
    }});
    clock.detach(io);
    return clock.now() - start;
  }
};

TEST_F(HwCodecChild, AChildThatEndsIsWaitedFor) {
  const auto took = run(script("exit 3\n"));
  EXPECT_EQ(velmora::testing::read_file(dir_.path() / "args"), "--check-hwcodec-config\n");
  EXPECT_TRUE(logs_.contains("Check hwcodec config, exit with: exit status: 3"));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(HwCodecChild, AChildThatHangsIsKilledAfterThirtyChecks) {
  const auto took = run(script("exec sleep 600\n"));
  EXPECT_EQ(took, std::chrono::seconds(30) + std::chrono::milliseconds(30));
  EXPECT_TRUE(logs_.contains("signal: 9")) << "the child was not killed";
  // A missing executable starts nothing and reports nothing.
  EXPECT_EQ(run((dir_.path() / "missing").string()), velmora::async::Duration::zero());
}

}  // namespace
}  // namespace service::scrap
