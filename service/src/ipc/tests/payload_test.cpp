// File-system jobs and read reports, input and control payloads, whiteboard and side-switch payloads.
#include <cmath>
#include <cstring>

#include "codec_test_support.hpp"

namespace service::ipc {
namespace {

using testing::expect_reads;
using testing::expect_refused;
using testing::read_ok;

std::string fs(const std::string& job) { return R"({"t":"FS","c":)" + job + "}"; }
std::string fs_buffered(const std::string& job) { return R"({"c":)" + job + R"(,"t":"FS"})"; }

TEST(FsPayload, WrittenFormsOfTheJobs) {
  expect_reads(fs(R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}})"));
  expect_reads(fs(R"({"t":"NewWrite","c":{"path":"/tmp","id":3,"file_num":0,"files":[["a",12],["b",0]],"overwrite_detection":true,"total_size":12,"conn_id":1}})"));
  expect_reads(fs(R"({"t":"WriteBlock","c":{"id":3,"file_num":0,"data":[104,105],"compressed":false}})"));
  expect_reads(fs(R"({"t":"SendConfirm","c":[8,1]})"));
  expect_reads(fs(R"({"t":"SendConfirm","c":[]})"));
  expect_reads(fs(R"({"t":"CheckDigest","c":{"id":3,"file_num":1,"file_size":12,"last_modified":99,"is_upload":false,"is_resume":true}})"));
  expect_reads(fs(R"({"t":"Rename","c":{"id":1,"path":"a","new_name":"b"}})"));
  expect_reads(fs(R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":4294967295,"conn_id":3}})"));
  expect_reads(fs(R"({"t":"NewWrite","c":{"path":"","id":-1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":18446744073709551615,"conn_id":-2147483648}})"));
}

TEST(FsPayload, EnvelopeAndRecordRules) {
  const std::string canonical = fs(R"({"t":"ReadDir","c":{"dir":"/","include_hidden":true}})");
  expect_reads(fs(R"({"c":{"dir":"/","include_hidden":true},"t":"ReadDir"})"), canonical);
  expect_reads(fs(R"({"t":"ReadDir","c":{"include_hidden":true,"dir":"/"}})"), canonical);
  expect_reads(fs_buffered(R"({"t":"ReadDir","c":{"dir":"/","include_hidden":true}})"), canonical);
  expect_reads(fs(R"({"t":{"ReadDir":null},"c":{"dir":"/","include_hidden":true}})"), canonical);
  expect_reads(fs(R"(["ReadDir",{"dir":"/","include_hidden":true}])"), canonical);
  expect_reads(fs(R"({"t":"CancelWrite","x":[1,{}],"c":{"id":7,"x":null}})"), fs(R"({"t":"CancelWrite","c":{"id":7}})"));
  expect_refused(fs("{}"), "missing field `t`");
  expect_refused(fs(R"({"c":1})"), "missing field `t`");
  expect_refused(fs(R"({"t":"ReadDir"})"), "missing field `c`");
  expect_refused(fs(R"({"t":"ReadDir","c":{"dir":"/","include_hidden":true},"t":"ReadDir"})"), "duplicate field `t`");
  expect_refused(fs(R"({"t":"readdir","c":{}})"),
                 "unknown variant `readdir`, expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`");
  expect_refused(fs(R"({"t":{"ReadDir":null,"x":null},"c":{}})"));
  expect_refused(fs(R"({"t":1,"c":{}})"));
  expect_refused(fs("[]"), "invalid length 0, expected adjacently tagged enum FS");
  expect_refused(fs(R"(["ReadDir"])"), "invalid length 1, expected adjacently tagged enum FS");
  expect_refused(fs(R"([{"ReadDir":null},{}])"), "expected variant identifier");
  expect_refused(fs(R"({"t":"ReadDir","c":["/",true]})"), "expected struct variant FS::ReadDir");
  expect_refused(fs(R"({"t":"CancelWrite","c":[4]})"), "expected struct variant FS::CancelWrite");
  expect_refused(fs(R"({"t":"CancelWrite","c":{}})"), "missing field `id`");
  expect_refused(fs(R"({"t":"NewWrite","c":{"id":1,"file_num":0,"files":[],"overwrite_detection":true,"total_size":1}})"),
                 "missing field `path`");
  expect_refused(fs(R"({"t":"CancelWrite","c":{"id":2147483648}})"), "invalid value");
  expect_reads(fs(R"({"t":"CancelWrite","c":{"id":-2147483648}})"));
  expect_refused(fs(R"({"t":"WriteOffset","c":{"id":1,"file_num":1,"offset_blk":-1}})"), "invalid value");
  expect_refused(fs(R"({"t":"CancelWrite","c":{"id":1.0}})"), "invalid type");
  expect_refused(fs(R"({"t":"CancelWrite","c":{"id":"1"}})"), "invalid type");
}

TEST(FsPayload, ValueForms) {
  expect_reads(fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"hi","compressed":false}})"),
               fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[104,105],"compressed":false}})"));
  expect_refused(fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[256],"compressed":false}})"), "invalid value");
  expect_refused(fs(R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":{},"compressed":false}})"), "expected byte array");
  expect_refused(fs(R"({"t":"SendConfirm","c":"hi"})"), "expected a sequence");
  const std::string base = R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":FILES,"overwrite_detection":true,"total_size":1,"conn_id":1}})";
  auto with_files = [&](const std::string& files) {
    std::string s = base;
    s.replace(s.find("FILES"), 5, files);
    return fs(s);
  };
  expect_reads(with_files("[]"));
  expect_refused(with_files(R"([["a"]])"), "invalid length 1, expected a tuple of size 2");
  expect_refused(with_files(R"([["a",1,2]])"));
  expect_refused(with_files(R"([["a",-1]])"), "invalid value");
  expect_reads(fs(R"({"t":"RemoveFile","c":{"path":"a\nb\u0001","id":1,"file_num":0}})"),
               fs(R"({"t":"RemoveFile","c":{"path":"a\nb\u0001","id":1,"file_num":0}})"));
}

TEST(FsPayload, BufferedOnlyForms) {
  const std::string canonical = fs(R"({"t":"ReadDir","c":{"dir":"/","include_hidden":false}})");
  expect_reads(fs_buffered(R"({"t":{"ReadDir":{}},"c":{"dir":"/","include_hidden":false}})"), canonical);
  expect_refused(fs(R"({"t":{"ReadDir":{}},"c":{"dir":"/","include_hidden":false}})"));
  expect_reads(fs_buffered(R"([1,{"dir":"/","include_hidden":false}])"), canonical);
  expect_refused(fs(R"([1,{"dir":"/","include_hidden":false}])"), "variant identifier");
  expect_refused(fs_buffered("[18,{}]"), "expected variant index 0 <= i < 18");
  expect_refused(fs_buffered("[-1,{}]"), "expected variant identifier");
  // "-0" is the index 0, not a negative one.
  expect_reads(fs_buffered(R"([-0,{"dir":"/","include_hidden":true}])"),
               fs(R"({"t":"ReadEmptyDirs","c":{"dir":"/","include_hidden":true}})"));
  // A held-back job's tag may be its index in the object form too, its content before or after it; the index
  // has the array form's bounds. Only a job held back as a whole takes it, and no other enumeration does.
  expect_reads(fs_buffered(R"({"t":1,"c":{"dir":"/","include_hidden":false}})"), canonical);
  expect_reads(fs_buffered(R"({"c":{"dir":"/","include_hidden":false},"t":1})"), canonical);
  expect_reads(fs_buffered(R"({"t":-0,"c":{"dir":"/","include_hidden":true}})"),
               fs(R"({"t":"ReadEmptyDirs","c":{"dir":"/","include_hidden":true}})"));
  expect_reads(fs_buffered(R"({"t":17,"c":{"path":"/","id":1,"include_hidden":false,"conn_id":2}})"),
               fs(R"({"t":"ReadAllFiles","c":{"path":"/","id":1,"include_hidden":false,"conn_id":2}})"));
  expect_refused(fs_buffered(R"({"t":18,"c":{}})"), "expected variant index 0 <= i < 18");
  expect_refused(fs_buffered(R"({"t":-1,"c":{}})"), "expected variant identifier");
  expect_refused(fs_buffered(R"({"t":1.0,"c":{}})"), "expected variant identifier");
  expect_refused(fs(R"({"c":{"dir":"/","include_hidden":false},"t":1})"), "expected variant identifier");
  expect_refused(R"({"c":{"t":3,"c":"Left"},"t":"Mouse"})", "expected variant identifier");
}

TEST(FileReadReports, RecordsAndOutcomes) {
  expect_reads(R"({"t":"ReadJobInitResult","c":{"id":3,"file_num":0,"include_hidden":false,"conn_id":7,"result":{"Ok":[10,3,97]}}})");
  expect_reads(R"({"t":"AllFilesResult","c":{"id":4,"conn_id":7,"path":"/tmp/a","result":{"Err":"x"}}})");
  expect_reads(R"({"t":"FileReadDone","c":{"conn_id":7,"file_num":0,"id":3}})",
               R"({"t":"FileReadDone","c":{"id":3,"file_num":0,"conn_id":7}})");
  expect_reads(R"({"t":"FileBlockFromCM","c":{"id":3,"file_num":1,"data":[1,2],"compressed":false,"conn_id":7}})",
               R"({"t":"FileBlockFromCM","c":{"id":3,"file_num":1,"compressed":false,"conn_id":7}})");
  data::FileBlockFromCM block{1, 2, velmora::Bytes(1000, 7), false, 5};
  EXPECT_EQ(write_data(Data(block)),
            R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":5}})");
  EXPECT_TRUE(std::get<data::FileBlockFromCM>(read_ok(write_data(Data(block)))).data.empty());
  expect_reads(R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":4,"is_resume":true,"conn_id":5}})");
  expect_refused(R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"e"}})", "missing field `conn_id`");
  expect_refused(R"({"t":"FileReadDone","c":{"id":null,"file_num":0,"conn_id":7}})");
  expect_refused(R"({"t":"FileReadDone","c":{"id":3,"id":3,"file_num":0,"conn_id":7}})", "duplicate field `id`");
  expect_refused(R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":-1,"is_resume":true,"conn_id":5}})");
  const std::string result = R"({"t":"ReadJobInitResult","c":{"id":3,"file_num":0,"include_hidden":false,"conn_id":7,"result":RESULT}})";
  auto with_result = [&](const std::string& r) {
    std::string s = result;
    s.replace(s.find("RESULT"), 6, r);
    return s;
  };
  expect_reads(with_result(R"({"Ok":[]})"));
  expect_refused(with_result(R"({"Ok":[256]})"));
  expect_refused(with_result(R"({"Ok":[-1]})"));
  expect_refused(with_result(R"("Ok")"));
  expect_refused(with_result(R"({"Ok":[1],"Err":"x"})"));
  expect_refused(with_result(R"({"Maybe":[1]})"));
}

TEST(InputPayloads, WrittenForms) {
  for (const char* text : {
           R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"x"]})",
           R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,-20]}})",
           R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})",
           R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})",
           R"({"t":"Mouse","c":{"t":"Refresh"}})",
           R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})",
           R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})",
           R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})",
           R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":36}}})",
           R"({"t":"Keyboard","c":{"t":"KeyDown","c":"RightAlt"}})",
           R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})",
           R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})",
           R"({"t":"DataPortableService","c":{"t":"Ping"}})",
           R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})",
           R"({"t":"DataPortableService","c":{"t":"ConnCount","c":12}})",
           R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-1,"x",5,true,false]}})",
           R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],0]}})",
           R"({"t":"DataPortableService","c":{"t":"Key","c":[10,200]}})",
           R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})",
           R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})",
       }) {
    expect_reads(text);
  }
  expect_reads(R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"é"}}})");
  expect_reads(R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\""}}})");
}

TEST(InputPayloads, ReaderRules) {
  const std::string refresh = R"({"t":"Mouse","c":{"t":"Refresh"}})";
  expect_reads(R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", refresh);
  expect_reads(R"({"t":"Mouse","c":["Refresh",null]})", refresh);
  expect_reads(R"({"t":"Mouse","c":{"t":{"Refresh":null}}})", refresh);
  expect_refused(R"({"t":"Mouse","c":["Refresh"]})", "invalid length 1, expected adjacently tagged enum DataMouse");
  expect_refused(R"({"t":"Mouse","c":{"t":"Refresh","c":0}})", "expected unit variant DataMouse::Refresh");
  const std::string move = R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2]}})";
  expect_reads(R"({"t":"Mouse","c":{"c":[1,2],"t":"MoveTo"}})", move);
  expect_reads(R"({"t":"Mouse","c":{"x":true,"t":"MoveTo","c":[1,2],"y":[]}})", move);
  expect_refused(R"({"t":"Mouse","c":{"t":"MoveTo"}})", "missing field `c`");
  expect_refused(R"({"t":"Mouse","c":{"c":[1,2]}})", "missing field `t`");
  expect_refused(R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2],"t":"Up"}})", "duplicate field `t`");
  expect_refused(R"({"t":"Mouse","c":{"t":"MoveTo","c":[1]}})",
                 "invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements");
  expect_refused(R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,3]}})", "trailing characters");
  expect_refused(R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2147483648]}})", "invalid value");
  expect_refused(R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2.0]}})", "invalid type");
  expect_refused(R"({"t":"Mouse","c":{"t":"moveTo","c":[1,2]}})",
                 "unknown variant `moveTo`, expected one of `MoveTo`, `MoveRelative`, `Down`, `Up`, `Click`, "
                 "`ScrollX`, `ScrollY`, `Refresh`");
  expect_reads(R"({"t":"Mouse","c":{"t":"Click","c":{"Left":null}}})", R"({"t":"Mouse","c":{"t":"Click","c":"Left"}})");
  expect_refused(R"({"t":"Mouse","c":{"t":"Click","c":"left"}})", "unknown variant `left`");
  expect_refused(R"({"t":"Mouse","c":{"t":"Click","c":{"Left":0}}})", "invalid type");
  expect_refused(R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})",
                 "invalid type: unit variant, expected newtype variant");
  expect_refused(R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"ab"}}})", "expected a character");
  expect_refused(R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":""}}})", "expected a character");
  expect_reads(R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65535}}})");
  expect_refused(R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":65536}}})", "invalid value");
  expect_refused(R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":-1}}})", "invalid value");
  expect_refused(R"({"t":"Keyboard","c":{"t":"KeyUp","c":"f1"}})",
                 "unknown variant `f1`, expected one of `Alt`, `Backspace`, `CapsLock`, `Command`, `Control`, "
                 "`Delete`, `DownArrow`, `End`, `Escape`, `F1`, `F10`, `F11`, `F12`, `F2`");
  expect_refused(R"({"t":"Control","c":{"t":"Resolution","c":[0,1919,0,1079]}})",
                 "expected struct variant DataControl::Resolution");
  expect_refused(R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"miny":0}}})", "missing field `maxx`");
  expect_reads(R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":4,"miny":3,"maxx":2,"minx":1,"z":0}}})",
               R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})");
  expect_reads(R"({"t":"DataPortableService","c":{"t":"ConnCount"}})",
               R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})");
  expect_refused(R"({"t":"DataPortableService","c":{"t":"ConnCount","c":-1}})", "invalid value");
  expect_refused(R"({"t":"DataPortableService","c":{"t":"AuthResult"}})", "missing field `c`");
  expect_refused(R"({"t":"DataPortableService","c":{"t":"AuthToken"}})", "missing field `c`");
  expect_reads(R"({"t":"DataPortableService","c":{"t":"Ping","x":1,"c":null}})", R"({"t":"DataPortableService","c":{"t":"Ping"}})");
  expect_refused(R"({"t":"DataPortableService","c":{"t":"Ping","t":"Pong"}})", "duplicate field `t`");
  expect_reads(R"({"t":"DataPortableService","c":{"t":{"Pong":null}}})", R"({"t":"DataPortableService","c":{"t":"Pong"}})");
  expect_refused(R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],2,"a",3,true]}})",
                 "invalid length 5, expected a tuple of size 6");
  expect_refused(R"({"t":"DataPortableService","c":{"t":"Key","c":[256]}})", "invalid value");
  expect_reads(R"({"t":"PrivacyModeState","c":[1,["OffUnknown",null],""]})",
               R"({"t":"PrivacyModeState","c":[1,{"t":"OffUnknown"},""]})");
  expect_refused(R"({"t":"PrivacyModeState","c":[1,"OffUnknown",""]})",
                 "expected adjacently tagged enum PrivacyModeState");
  expect_refused(R"({"t":"PrivacyModeState","c":[1,["OffUnknown"],""]})",
                 "invalid length 1, expected adjacently tagged enum PrivacyModeState");
  expect_refused(R"({"t":"PrivacyModeState","c":[1,{"t":"OffUnknown"}]})", "invalid length 2, expected a tuple of size 3");
  expect_refused(R"({"t":"PrivacyModeState","c":[1,{"t":"OffUnknown","c":1},""]})");
}

TEST(InputPayloads, BufferedCopies) {
  expect_reads(R"({"c":[3,"Left"],"t":"Mouse"})", R"({"t":"Mouse","c":{"t":"Up","c":"Left"}})");
  expect_refused(R"({"t":"Mouse","c":[3,"Left"]})", "variant identifier");
  expect_refused(R"({"c":[8,null],"t":"Mouse"})", "expected variant index 0 <= i < 8");
  expect_reads(R"({"c":{"c":{"Left":{}},"t":"Click"},"t":"Mouse"})", R"({"t":"Mouse","c":{"t":"Click","c":"Left"}})");
  expect_refused(R"({"c":{"c":{},"t":"Click"},"t":"Mouse"})", "expected map with a single key");
  expect_refused(R"({"c":{"c":5,"t":"Click"},"t":"Mouse"})", "expected string or map");
  expect_refused(R"({"c":{"t":"MoveTo","c":[1,2,3]},"t":"Mouse"})", "invalid length 3");
  expect_reads(R"({"c":[1,[2,null],""],"t":"PrivacyModeState"})", R"({"t":"PrivacyModeState","c":[1,{"t":"OffUnknown"},""]})");
  expect_refused(R"({"c":[1,[3,null],""],"t":"PrivacyModeState"})", "variant index 0 <= i < 3");
  // The same message with "c" first reads to the same value.
  for (const char* text : {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})",
                           R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],-1,"x",5,true,false]}})"}) {
    std::string s = text;
    auto split = s.find(",\"c\":");
    std::string buffered = "{" + s.substr(split + 1, s.size() - split - 2) + "," + s.substr(1, split - 1) + "}";
    expect_reads(buffered, text);
  }
}

TEST(CustomEventPayloads, WhiteboardAndCursor) {
  const std::string clear = R"({"t":"Whiteboard","c":["s",{"t":"Clear"}]})";
  expect_reads(clear);
  for (const char* event : {R"({"t":"Clear","c":null})", R"({"c":null,"t":"Clear"})", R"({"t":{"Clear":null}})",
                            R"(["Clear",null])"}) {
    expect_reads(std::string(R"({"t":"Whiteboard","c":["s",)") + event + "]}", clear);
  }
  expect_refused(R"({"t":"Whiteboard","c":["s",["Clear"]]})", "invalid length 1, expected adjacently tagged enum CustomEvent");
  expect_refused(R"({"t":"Whiteboard","c":["s",{"t":"Clear","c":1}]})", "expected unit variant CustomEvent::Clear");
  expect_refused(R"({"t":"Whiteboard","c":["s",{"t":"Cursor"}]})", "missing field `c`");
  expect_refused(R"({"t":"Whiteboard","c":["s",{"c":{}}]})", "missing field `t`");
  expect_refused(R"({"t":"Whiteboard","c":["s",{"t":"Exit","t":"Exit"}]})", "duplicate field `t`");
  expect_refused(R"({"t":"Whiteboard","c":["s",{"t":"Move"}]})",
                 "unknown variant `Move`, expected one of `Cursor`, `Clear`, `Exit`");
  expect_refused(R"({"t":"Whiteboard","c":["s"]})", "invalid length 1, expected a tuple of size 2");
  const std::string cursor =
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":10.5,"y":3.0,"argb":4278190335,"btns":1,"text":"hi"}}]})";
  expect_reads(cursor);
  expect_reads(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":10.5,"y":3,"argb":4278190335,"btns":1,"text":"hi","z":0}}]})",
               cursor);
  expect_reads(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[10.5,3,4278190335,1,"hi"]}]})", cursor);
  expect_refused(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":0,"text":""}}]})", "missing field `btns`");
  expect_refused(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3]}]})",
                 "invalid length 3, expected struct Cursor with 5 elements");
  expect_refused(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":-1,"btns":0,"text":""}}]})",
                 "invalid value");
  expect_refused(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":null,"y":2,"argb":0,"btns":0,"text":""}}]})");
  // Coordinates keep their 32-bit value through the shortest form.
  for (float v : {1.0f, 0.5f, 1e20f, -0.0f, 0.1f, 123456.7f, 3.4028235e38f, 1.4e-45f}) {
    Cursor c{v, -v, 4294967295u, -1, ""};
    auto back = read_ok(write_data(Data(data::Whiteboard{"w", c})));
    const auto& event = std::get<data::Whiteboard>(back).event;
    ASSERT_TRUE(std::holds_alternative<Cursor>(event));
    const auto& got = std::get<Cursor>(event);
    EXPECT_EQ(std::memcmp(&got.x, &v, sizeof v), 0) << v;
    EXPECT_EQ(got.argb, 4294967295u);
    EXPECT_EQ(got.btns, -1);
  }
  // A coordinate beyond the float range reads as infinite.
  auto huge = read_ok(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1e39,"y":-1e39,"argb":0,"btns":0,"text":""}}]})");
  const auto& huge_cursor = std::get<Cursor>(std::get<data::Whiteboard>(huge).event);
  EXPECT_TRUE(std::isinf(huge_cursor.x) && huge_cursor.x > 0);
  EXPECT_TRUE(std::isinf(huge_cursor.y) && huge_cursor.y < 0);
  // A coordinate that is not finite is written as null and cannot be read back.
  std::string nan_text = write_data(Data(data::Whiteboard{"w", Cursor{NAN, 1, 0, 0, ""}}));
  EXPECT_NE(nan_text.find("\"x\":null"), std::string::npos);
  EXPECT_FALSE(read_data(nan_text));
}

TEST(CustomEventPayloads, SideSwitchAndTextPairs) {
  expect_reads(R"({"t":"SwitchSidesUuid","c":["u","k","Consume",null]})");
  expect_reads(R"({"t":"SwitchSidesUuid","c":["u","k",{"Check":null},true]})",
               R"({"t":"SwitchSidesUuid","c":["u","k","Check",true]})");
  expect_refused(R"({"t":"SwitchSidesUuid","c":["u","k","Check"]})",
                 "invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements");
  expect_refused(R"({"t":"SwitchSidesUuid","c":["u","k","check",null]})",
                 "unknown variant `check`, expected `Check` or `Consume`");
  expect_refused(R"({"t":"SwitchSidesUuid","c":["u","k",5,null]})", "expected value");
  expect_refused(R"({"t":"SwitchSidesUuid","c":"u"})", "expected tuple variant Data::SwitchSidesUuid");
  expect_reads(R"({"t":"FileTransferLog","c":["a","b"]})");
  expect_refused(R"({"t":"FileTransferLog","c":["a","b","c"]})", "trailing characters");
  expect_reads(R"({"t":"WaylandScreencastRestoreToken","c":["k","get"]})");
}

}  // namespace
}  // namespace service::ipc
