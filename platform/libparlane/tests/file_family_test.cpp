// The file-transfer family of the stand-in core: the remote side is a local folder, listings and jobs answer through
// the session's stream. Listings and copied trees are checked by Python (os, filecmp), and no path the UI passes for
// the remote side reaches outside its folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FileFamily : public CoreFixture {
 protected:
  void SetUp() override {
    ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
    CoreFixture::SetUp();
    ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", true, false, false, false, false, "", false, "", false, {}));
    stream = impl->sessionStart(sid, "123456789");
    stream.listen([this](EventToUI item) {
      if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
        json parsed = json::parse(event->text, nullptr, false);
        if (parsed.is_object()) events.push_back(parsed);
      }
    });
    settle();
  }
  void TearDown() override {
    stream.close();
    CoreFixture::TearDown();
    ::unsetenv("PARLANE_REMOTE_FILES");
  }
  // Runs a call that answers nothing and returns the events it caused.
  template <class T>
  std::vector<json> run(runtime::Task<T> task) {
    events.clear();
    EXPECT_TRUE(await(task));
    settle();
    return events;
  }
  static json only(const std::vector<json>& got, const std::string& name) {
    std::vector<json> named;
    for (const json& e : got) {
      if (e.value("name", "") == name) named.push_back(e);
    }
    EXPECT_EQ(named.size(), 1u) << json(got).dump();
    return named.empty() ? json::object() : named[0];
  }

  velmora::testing::TempDir remote{"parlane-remote"};
  velmora::testing::TempDir local{"parlane-local"};
  const SessionId sid{"6f1c3a52-8d0e-4c57-9a1b-2f3e4d5c6b7a"};
  CoreStream<EventToUI> stream;
  std::vector<json> events;
};

// The remote pane's platform is what the session's latest peer information named (nothing before one does); the
// local pane's is this computer's, as Python's platform module names it.
TEST_F(FileFamily, EachSidesPlatformComesFromItsOwnSide) {
  auto python = velmora::testing::run_python(
      "import platform\nprint({'Darwin': 'Mac OS'}.get(platform.system(), platform.system()), end='')", {}, "");
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const std::string here = python.out;
  struct Step {
    json peer_info;  // pushed first, when not null
    std::string remote;
  };
  const std::vector<Step> steps = {
      {nullptr, ""},
      {{{"name", "peer_info"}, {"platform", "Mac OS"}, {"hostname", "lab-mac"}}, "Mac OS"},
      {{{"name", "peer_info"}, {"platform", "Windows"}}, "Windows"},
      {{{"name", "peer_info"}, {"hostname", "renamed"}}, "Windows"},  // one that names no platform keeps the last
      {{{"name", "msgbox"}, {"platform", "Android"}}, "Windows"},     // not peer information
  };
  for (const Step& step : steps) {
    if (!step.peer_info.is_null()) {
      ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.text().c_str(), step.peer_info.dump().c_str()));
      settle();
    }
    auto remote_side = impl->sessionGetPlatform(sid, true);
    auto local_side = impl->sessionGetPlatform(sid, false);
    auto remote_name = await(remote_side);
    auto local_name = await(local_side);
    ASSERT_TRUE(remote_name && local_name) << step.peer_info.dump();
    EXPECT_EQ(*remote_name, step.remote) << step.peer_info.dump();
    EXPECT_EQ(*local_name, here) << step.peer_info.dump();
  }
}

TEST_F(FileFamily, RemoteListingsAreTheFolderAsPythonSeesIt) {
  write_file(remote / "b.txt", "12345");
  write_file(remote / "a dir/inner", "x");
  write_file(remote / ".hidden", "h");
  for (const bool hidden : {false, true}) {
    const json event = only(run(impl->sessionReadRemoteDir(sid, "", hidden)), "file_dir");
    EXPECT_EQ(event["is_local"], "false");
    const json listing = json::parse(event["value"].get<std::string>());
    EXPECT_EQ(listing["id"], 0);
    EXPECT_EQ(listing["path"], "/");  // the empty path is the remote home
    auto python = velmora::testing::run_python(
        "import json, os, sys\n"
        "root, hidden = sys.argv[1], sys.argv[2] == '1'\n"
        "out = []\n"
        "for name in sorted(os.listdir(root)):\n"
        "    if name.startswith('.') and not hidden: continue\n"
        "    st = os.stat(os.path.join(root, name))\n"
        "    d = os.path.isdir(os.path.join(root, name))\n"
        "    out.append({'entry_type': 1 if d else 4, 'modified_time': int(st.st_mtime), 'name': name,"
        " 'size': 0 if d else st.st_size})\n"
        "print(json.dumps(out, sort_keys=True))\n",
        {remote.path().string(), hidden ? "1" : "0"});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(json::parse(python.out), listing["entries"]) << hidden;
  }
  const json inner = json::parse(only(run(impl->sessionReadRemoteDir(sid, "/a dir", false)), "file_dir")["value"].get<std::string>());
  EXPECT_EQ(inner["path"], "/a dir");
  ASSERT_EQ(inner["entries"].size(), 1u);
  EXPECT_EQ(inner["entries"][0]["name"], "inner");
}

// A file name is any bytes on this system; the listing is JSON text, so a name that is not UTF-8 is shown with each
// malformed sequence replaced, as Python's surrogate-free decoding with errors="replace" shows it.
TEST_F(FileFamily, AFileNameThatIsNotUtf8IsListedWithItsMalformedBytesReplaced) {
  const std::string raw_name = "caf\xe9 \xff.txt";
  write_file(remote / raw_name, "x");
  write_file(remote / "plain.txt", "y");
  const json event = only(run(impl->sessionReadRemoteDir(sid, "", false)), "file_dir");
  const json listing = json::parse(event["value"].get<std::string>());
  auto python = velmora::testing::run_python(
      "import json, os, sys\n"
      "names = sorted(os.listdir(os.fsencode(sys.argv[1])))\n"
      "print(json.dumps([n.decode('utf-8', errors='replace') for n in names]), end='')\n",
      {remote.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  json names = json::array();
  for (const json& entry : listing["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, json::parse(python.out));
}

// Remote paths stay inside the remote folder, whatever the UI passes: ".." beyond its top, and links inside it that
// lead out, are refused with a job error; a new name is a name, never a path.
TEST_F(FileFamily, NoRemotePathLeavesTheRemoteFolder) {
  write_file(local / "outside.txt", "secret");
  fs::create_directory_symlink(local.path(), remote / "link-out");
  write_file(remote / "f.txt", "f");
  const std::vector<std::string> escaping = {"/..", "../", "/a/../../x", "/link-out", "/link-out/outside.txt"};
  for (const std::string& path : escaping) {
    SCOPED_TRACE(path);
    const json listed = only(run(impl->sessionReadRemoteDir(sid, path, true)), "job_error");
    EXPECT_NE(listed["err"].get<std::string>().find("leaves the remote folder"), std::string::npos) << listed.dump();
    only(run(impl->sessionRemoveFile(sid, 7, path, 0, true)), "job_error");
    only(run(impl->sessionCreateDir(sid, 8, path + "/new", true)), "job_error");
    only(run(impl->sessionSendFiles(sid, 9, path, (local / "copy").string(), 0, true, true, true)), "job_error");
    only(run(impl->sessionSendFiles(sid, 10, (local / "outside.txt").string(), path + "/up.txt", 0, true, false, false)),
         "job_error");
  }
  for (const std::string name : {"../f2.txt", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(name);
    const json renamed = only(run(impl->sessionRenameFile(sid, 11, "/f.txt", name, true)), "job_error");
    EXPECT_EQ(renamed["id"], "11");
  }
  EXPECT_TRUE(fs::exists(local / "outside.txt"));
  EXPECT_FALSE(fs::exists(local / "copy"));
  EXPECT_FALSE(fs::exists(local / "up.txt"));
  EXPECT_TRUE(fs::exists(remote / "f.txt"));
  only(run(impl->sessionRenameFile(sid, 12, "/f.txt", "g.txt", true)), "job_done");
  EXPECT_TRUE(fs::exists(remote / "g.txt"));
}

// Without a folder set for the tests, a peer's remote side is a folder of its own below the configuration folder's
// "remote_files", named as the peer's file is: a peer id (from a link, a typed id) names no other folder. An id that
// is a path, or climbs out with "..", gets a fresh, empty folder there, and no folder is made elsewhere; a plain id
// keeps the folder of its own name.
TEST_F(FileFamily, APeersRemoteFolderIsNamedByItsIdAndNeverLeavesTheRemoteFilesFolder) {
  ::unsetenv("PARLANE_REMOTE_FILES");
  velmora::testing::TempDir outside{"parlane-outside"};
  struct Case {
    std::string peer;
    std::string folder;  // the folder's name below remote_files
  };
  const std::vector<Case> cases = {
      {"123456789", "123456789"},
      {"vlr-abc_1.2", "vlr-abc_1.2"},
      {"..", "%2E."},
      {"../escaped", "%2E.%2Fescaped"},
      {"../../../../escaped-deep", "%2E.%2F..%2F..%2F..%2Fescaped-deep"},  // the home folder, four up
      {"/", "%2F"},
      {(outside.path() / "abs-root").string(), ""},
  };
  const SessionId other{"0b8e2c4d-5f60-4a71-8b92-a3b4c5d6e7f8"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    ASSERT_TRUE(impl->sessionAddSync(other, c.peer, true, false, false, false, false, "", false, "", false, {}));
    auto listed = impl->sessionStart(other, c.peer);
    std::vector<json> got;
    listed.listen([&](EventToUI item) {
      if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) got.push_back(json::parse(event->text));
    });
    settle();
    auto read = impl->sessionReadRemoteDir(other, "", true);
    ASSERT_TRUE(await(read));
    settle();
    const json event = only(got, "file_dir");
    EXPECT_EQ(json::parse(event["value"].get<std::string>())["entries"], json::array()) << "a fresh, empty folder";
    listed.close();
    settle();
  }
  // The folders of the peers are those of remote_files, as Python walks the home folder; none climbed out of it.
  auto python = velmora::testing::run_python(
      "import json, os, sys\n"
      "made = []\n"
      "for top, dirs, files in os.walk(sys.argv[1]):\n"
      "    made += [os.path.relpath(os.path.join(top, d), sys.argv[1]) for d in dirs]\n"
      "print(json.dumps(sorted(made)))\n",
      {home.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const json made = json::parse(python.out);
  std::string remote_files;
  for (const std::string folder : made) {
    if (folder.ends_with("/remote_files")) remote_files = folder;
  }
  ASSERT_FALSE(remote_files.empty()) << python.out;
  std::vector<std::string> peer_folders;
  for (const std::string folder : made) {
    const std::string name = fs::path(folder).filename().string();
    EXPECT_FALSE(name == "escaped" || name == "escaped-deep") << "made outside remote_files: " << folder;
    if (fs::path(folder).parent_path() == remote_files) peer_folders.push_back(name);
  }
  EXPECT_EQ(peer_folders.size(), cases.size()) << python.out;
  for (const Case& c : cases) {
    if (c.folder.empty()) continue;  // the absolute path's name holds the temporary folder's name
    EXPECT_NE(std::find(peer_folders.begin(), peer_folders.end(), c.folder), peer_folders.end()) << c.folder;
  }
  EXPECT_FALSE(fs::exists(outside.path() / "abs-root"));
}

// A download of a directory copies the tree (Python's filecmp compares it), announces its size first, and a second
// download meets a conflict per file: skip, then overwrite for all.
TEST_F(FileFamily, DownloadsCopyTheTreeAndAskAboutConflicts) {
  write_file(remote / "tree/one.bin", std::string("\x00\x01\xff", 3));
  write_file(remote / "tree/sub/two.txt", "two");
  write_file(remote / "tree/sub/three.txt", "three");
  const std::string to = (local / "tree").string();
  auto got = run(impl->sessionSendFiles(sid, 21, "/tree", to, 0, false, true, true));
  const json size = json::parse(only(got, "file_dir")["value"].get<std::string>());
  EXPECT_EQ(size["id"], 21);
  EXPECT_EQ(size["entries"].size(), 3u);
  const json done = only(got, "job_done");
  EXPECT_EQ(done["id"], "21");
  auto compare = velmora::testing::run_python(
      "import filecmp, sys\n"
      "def same(a, b):\n"
      "    c = filecmp.dircmp(a, b)\n"
      "    if c.left_only or c.right_only or c.funny_files: return False\n"
      "    if filecmp.cmpfiles(a, b, c.common_files, shallow=False)[1:] != ([], []): return False\n"
      "    return all(same(a + '/' + d, b + '/' + d) for d in c.common_dirs)\n"
      "print(same(sys.argv[1], sys.argv[2]))\n",
      {(remote / "tree").string(), to});
  EXPECT_EQ(compare.out, "True\n") << compare.err;

  write_file(local / "tree/sub/two.txt", "changed");
  got = run(impl->sessionSendFiles(sid, 22, "/tree", to, 0, false, true, true));
  json conflict = only(got, "override_file_confirm");
  EXPECT_EQ(conflict["id"], "22");
  EXPECT_EQ(conflict["file_num"], "0");
  EXPECT_EQ(conflict["is_identical"], "true");
  EXPECT_EQ(conflict["is_upload"], "false");
  conflict = only(run(impl->sessionSetConfirmOverrideFile(sid, 22, 0, false, false, false)), "override_file_confirm");
  EXPECT_EQ(conflict["file_num"], "1");
  EXPECT_EQ(conflict["is_identical"], "true");
  got = run(impl->sessionSetConfirmOverrideFile(sid, 22, 1, true, true, false));
  EXPECT_EQ(only(got, "job_done")["id"], "22");
  std::ifstream changed(local / "tree/sub/two.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(changed), {}), "two");
  // An answer for a conflict nobody waits for is refused.
  auto stale = impl->sessionSetConfirmOverrideFile(sid, 22, 1, true, true, false);
  EXPECT_FALSE(await(stale));
}

// A tree of awkward names and of links (dangling, leading out of the tree, to a folder) goes up and comes back
// as it was: diff -r --no-dereference finds no difference, and find names every entry with its kind and link text
// alike; no link was followed, so what lies outside is neither copied nor changed.
TEST_F(FileFamily, TreesWithLinksAndAwkwardNamesGoBothWaysAsTheyAre) {
  const fs::path tree = local / "tree";
  const std::string long_name(255, 'n');
  for (const std::string& name : {std::string("with space.txt"), std::string("-leading-dash"),
                                  std::string("caf\xc3\xa9 nfc"), std::string("cafe\xcc\x81 nfd"), long_name}) {
    write_file(tree / "names" / name, name);
  }
  write_file(local / "outside/secret.txt", "secret");
  fs::create_directories(tree / "links");
  fs::create_symlink("missing-target", tree / "links/dangling");
  fs::create_symlink((local / "outside/secret.txt").string(), tree / "links/out-file");
  fs::create_symlink((local / "outside").string(), tree / "links/out-dir");
  fs::create_symlink("../names", tree / "links/in-dir");
  const std::string kinds =
      "import os, sys\n"
      "root = sys.argv[1]\n"
      "for d, dirs, files in sorted(os.walk(root)):\n"
      "    for n in sorted(dirs + files):\n"
      "        p = os.path.join(d, n)\n"
      "        print(os.path.relpath(p, root), 'l ' + os.readlink(p) if os.path.islink(p) else os.path.getsize(p))\n";
  auto up = run(impl->sessionSendFiles(sid, 31, tree.string(), "/tree", 0, true, false, true));
  ASSERT_EQ(only(up, "job_done")["id"], "31") << json(up).dump();
  const fs::path back = local / "back";
  auto down = run(impl->sessionSendFiles(sid, 32, "/tree", back.string(), 0, true, true, true));
  ASSERT_EQ(only(down, "job_done")["id"], "32") << json(down).dump();
  for (const fs::path& copy : {remote / "tree", back}) {
    auto diff = velmora::testing::run_process({"/usr/bin/diff", "-r", "--no-dereference", tree.string(), copy.string()});
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
    auto find = [](const fs::path& root) {
      return velmora::testing::run_process({"/usr/bin/find", root.string(), "-printf", "%y %P %l\n"}).out;
    };
    auto sorted = [](std::string text) {
      std::vector<std::string> lines;
      std::istringstream read(text);
      for (std::string line; std::getline(read, line);) lines.push_back(line);
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(sorted(find(tree)), sorted(find(copy)));
    auto python = velmora::testing::run_python(kinds, {copy.string()});
    EXPECT_EQ(python.out, velmora::testing::run_python(kinds, {tree.string()}).out) << python.err;
  }
  for (const char* link : {"out-dir", "out-file", "dangling", "in-dir"}) {
    EXPECT_TRUE(fs::is_symlink(remote / "tree/links" / link)) << link << ": copied as a link, not as what it names";
  }
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(local / "outside")) outside.push_back(entry.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"});
}

// A link planted where a file or a folder of an upload goes is never written through: the file replaces the link
// itself, and a link in the place of a folder fails the job; what the links name stays as it was.
TEST_F(FileFamily, AnUploadNeverWritesThroughALinkInItsWay) {
  write_file(local / "victim/file.txt", "keep");
  fs::create_directories(remote / "in/up");
  fs::create_symlink((local / "victim/file.txt").string(), remote / "in/up/x.txt");
  fs::create_symlink((local / "victim").string(), remote / "in/up/sub");
  write_file(local / "one/up/x.txt", "uploaded");
  auto got = run(impl->sessionSendFiles(sid, 41, (local / "one/up").string(), "/in/up", 0, false, false, true));
  EXPECT_EQ(only(got, "override_file_confirm")["id"], "41");
  got = run(impl->sessionSetConfirmOverrideFile(sid, 41, 0, true, false, false));
  EXPECT_EQ(only(got, "job_done")["id"], "41");
  EXPECT_FALSE(fs::is_symlink(remote / "in/up/x.txt"));
  std::ifstream uploaded(remote / "in/up/x.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(uploaded), {}), "uploaded");
  std::ifstream victim(local / "victim/file.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");

  write_file(local / "two/up/sub/planted.txt", "planted");
  got = run(impl->sessionSendFiles(sid, 42, (local / "two/up").string(), "/in/up", 0, false, false, true));
  const json failed = only(got, "job_error");
  EXPECT_NE(failed.value("err", "").find("link"), std::string::npos) << failed.dump();
  EXPECT_FALSE(fs::exists(local / "victim/planted.txt"));
}

// A copy cut short leaves its bytes under a temporary name beside the target; the next copy goes on from there.
TEST_F(FileFamily, ACopyCutShortGoesOnFromWhatItWrote) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) & 0xFF);
  write_file(remote / "big.bin", data);
  // Half of it, as a dropped session leaves it. Its first byte is marked: bytes already there are not read again,
  // so the mark shows that the copy went on from the half instead of starting over.
  std::string half = data.substr(0, data.size() / 2);
  half[0] = static_cast<char>(half[0] ^ 0x5A);
  write_file(local / ".big.bin.velmora-part", half);
  auto got = run(impl->sessionSendFiles(sid, 51, "/big.bin", (local / "big.bin").string(), 0, false, true, false));
  EXPECT_EQ(only(got, "job_done")["id"], "51");
  EXPECT_FALSE(fs::exists(local / ".big.bin.velmora-part"));
  std::ifstream read(local / "big.bin", std::ios::binary);
  const std::string copied(std::istreambuf_iterator<char>(read), {});
  ASSERT_EQ(copied.size(), data.size());
  EXPECT_EQ(copied[0], half[0]);
  EXPECT_EQ(copied.substr(1), data.substr(1));
  // Without a partial copy the whole file comes, as sha256sum reads both.
  fs::remove(local / "big.bin");
  got = run(impl->sessionSendFiles(sid, 52, "/big.bin", (local / "big.bin").string(), 0, false, true, false));
  EXPECT_EQ(only(got, "job_done")["id"], "52");
  auto sums = velmora::testing::run_process({"/usr/bin/sha256sum", (remote / "big.bin").string(), (local / "big.bin").string()});
  ASSERT_EQ(sums.exit_code, 0) << sums.err;
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64));
}

// Removing a directory: its listing names every file below it relative to it, then the files go one by one, and
// the tree that holds no files any more goes last.
TEST_F(FileFamily, RemovalListsRemovesFilesThenTheEmptyTree) {
  write_file(remote / "gone/a", "a");
  write_file(remote / "gone/deep/.b", "b");
  fs::create_directories(remote / "gone/empty");
  const json listing = json::parse(only(run(impl->sessionReadDirToRemoveRecursive(sid, 31, "/gone", true, true)), "file_dir")["value"].get<std::string>());
  EXPECT_EQ(listing["id"], 31);
  std::vector<std::string> names;
  for (const json& entry : listing["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "deep/.b"}));
  only(run(impl->sessionRemoveAllEmptyDirs(sid, 32, "/gone", true)), "job_error");  // files are still there
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json done = only(run(impl->sessionRemoveFile(sid, 32, "/gone/" + names[i], static_cast<int32_t>(i), true)), "job_done");
    EXPECT_EQ(done["file_num"], std::to_string(i));
  }
  only(run(impl->sessionRemoveAllEmptyDirs(sid, 32, "/gone", true)), "job_done");
  EXPECT_FALSE(fs::exists(remote / "gone"));
  only(run(impl->sessionRemoveAllEmptyDirs(sid, 33, "/", true)), "job_error");  // never the remote folder itself
  EXPECT_TRUE(fs::exists(remote.path()));
}

// Links inside a directory being removed are listed and asked for like files: one inside the remote folder goes as
// itself (what it points to stays), one leading out is refused like every path that leaves the folder, and the
// directory's tree is not removed while a link remains in it.
TEST_F(FileFamily, LinksInADirectoryBeingRemovedAreAskedForAndRemovedAsThemselves) {
  write_file(local / "outside.txt", "kept");
  write_file(remote / "target/inner", "kept too");
  write_file(remote / "gone/a", "a");
  fs::create_symlink(local / "outside.txt", remote / "gone/out-link");
  fs::create_directory_symlink(remote / "target", remote / "gone/dir-link");
  const json listing = json::parse(
      only(run(impl->sessionReadDirToRemoveRecursive(sid, 41, "/gone", true, true)), "file_dir")["value"].get<std::string>());
  std::vector<std::string> names;
  for (const json& entry : listing["entries"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "dir-link", "out-link"}));
  only(run(impl->sessionRemoveFile(sid, 42, "/gone/a", 0, true)), "job_done");
  only(run(impl->sessionRemoveAllEmptyDirs(sid, 42, "/gone", true)), "job_error");  // the links are still there
  EXPECT_TRUE(fs::is_symlink(remote / "gone/out-link"));
  only(run(impl->sessionRemoveFile(sid, 42, "/gone/dir-link", 1, true)), "job_done");
  only(run(impl->sessionRemoveFile(sid, 42, "/gone/out-link", 2, true)), "job_error");
  only(run(impl->sessionRemoveAllEmptyDirs(sid, 42, "/gone", true)), "job_error");
  EXPECT_TRUE(fs::is_symlink(remote / "gone/out-link"));
  fs::remove(remote / "gone/out-link");  // as its owner would on the remote computer
  only(run(impl->sessionRemoveAllEmptyDirs(sid, 42, "/gone", true)), "job_done");
  auto python = velmora::testing::run_python(
      "import os, sys\n"
      "print(os.path.lexists(sys.argv[1]), open(sys.argv[2]).read(), open(sys.argv[3]).read())\n",
      {(remote / "gone").string(), (local / "outside.txt").string(), (remote / "target/inner").string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "False kept kept too\n");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
