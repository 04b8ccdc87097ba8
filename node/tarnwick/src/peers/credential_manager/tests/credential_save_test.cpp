// Saving the credential file when things go wrong: what an earlier save or another program left beside it, two
// stores (two instances) writing one file at once, and a disk that fills up mid-write. In every case a save
// either replaces the whole file or leaves the earlier one as it was, and says which.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "tarnwick/credential_manager/credential_manager.hpp"
#include "velmora/base/read_whole.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace tarnwick::credential_manager;
namespace fs = std::filesystem;

CredentialMap store_of(const std::string& prefix, int entries) {
  CredentialMap map;
  for (int i = 0; i < entries; ++i) {
    CredentialEntry e;
    e.pubkey = prefix + "-pub-" + std::to_string(i);
    e.secret = prefix + "-secret-" + std::to_string(i);
    e.groups = {prefix};
    e.expiry_unix = 1000 + i;
    map[prefix + "-" + std::to_string(i)] = e;
  }
  return map;
}

std::string file_text(const fs::path& path) {
  auto text = velmora::read_whole_file(path);
  return text ? *text : std::string("<unreadable>");
}

// Everything in `dir` but the names in `keep`.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(CredentialSave, WhatLiesBesideTheFileNeitherStopsTheSaveNorReceivesTheSecrets) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& beside)> plant;
  };
  const Case cases[] = {
      {"a temporary file a killed save left, readable by all",
       [](const fs::path&, const fs::path& beside) {
         std::ofstream(beside) << "{\"half\": ";
         fs::permissions(beside, fs::perms(0644));
       }},
      {"a folder of the temporary file's name",
       [](const fs::path&, const fs::path& beside) { fs::create_directory(beside); }},
      {"a link of that name to another program's file",
       [](const fs::path& dir, const fs::path& beside) {
         std::ofstream(dir / "other.txt") << "other";
         fs::permissions(dir / "other.txt", fs::perms(0644));
         fs::create_symlink(dir / "other.txt", beside);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::testing::TempDir dir("credential-save");
    const fs::path path = dir / "credentials.json";
    std::ofstream(path) << "{}";
    c.plant(dir.path(), dir / "credentials.json.tmp");
    velmora::log::ScopedLogCapture logs;
    CredentialManager store(path);
    store.update([](CredentialMap& m) { m = store_of("a", 2); });
    EXPECT_TRUE(store.save_to_file());
    EXPECT_EQ(logs.count(velmora::log::Level::Warn, "failed to save credentials to disk"), 0u);
    EXPECT_EQ(file_text(path), write_credential_file(store_of("a", 2)));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (fs::exists(dir / "other.txt")) {
      EXPECT_EQ(file_text(dir / "other.txt"), "other");
      ASSERT_EQ(::stat((dir / "other.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // The save leaves nothing of its own beside the file.
    EXPECT_EQ(others_in(dir.path(), {"credentials.json", "credentials.json.tmp", "other.txt"}),
              std::vector<std::string>{});
  }
}

TEST(CredentialSave, TwoStoresSavingOneFileAtOnceEachWriteTheWholeFile) {
  // Two instances of one node given the same credential_file: each save succeeds, and a reader meets one
  // store's whole text or the other's, never a mixture or half a file.
  velmora::testing::TempDir dir("credential-save");
  const fs::path path = dir / "credentials.json";
  CredentialManager a(path);
  CredentialManager b(path);
  a.update([](CredentialMap& m) { m = store_of("a", 40); });
  b.update([](CredentialMap& m) { m = store_of("b", 3); });
  const std::string text_a = write_credential_file(store_of("a", 40));
  const std::string text_b = write_credential_file(store_of("b", 3));
  ASSERT_TRUE(a.save_to_file());
  velmora::log::ScopedLogCapture logs;
  std::atomic<int> failed_saves{0};
  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = file_text(path);
      if (text != text_a && text != text_b && torn.size() < 3) torn.push_back(text.substr(0, 80));
    }
  });
  auto saver = [&](CredentialManager& store) {
    for (int i = 0; i < 150; ++i) {
      if (!store.save_to_file()) failed_saves.fetch_add(1);
    }
  };
  std::thread ta(saver, std::ref(a));
  std::thread tb(saver, std::ref(b));
  ta.join();
  tb.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(logs.count(velmora::log::Level::Warn, "failed to save credentials to disk"), 0u);
  EXPECT_EQ(torn, std::vector<std::string>{});
  const std::string last = file_text(path);
  EXPECT_TRUE(last == text_a || last == text_b) << last.substr(0, 200);
  EXPECT_EQ(others_in(dir.path(), {"credentials.json"}), std::vector<std::string>{});
}

// Runs `body` in a child process of its own mount namespace in which `dir` is a tmpfs of `bytes` bytes; the
// child's answer is empty when every check held, else the first failed check.
std::string in_small_tmpfs(const fs::path& dir, std::size_t bytes, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw velmora::testing::TestSetupError("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw velmora::testing::TestSetupError("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      answer = "setup: no mount namespace with a tmpfs (needs root): " + std::string(std::strerror(errno));
    } else {
      answer = body();
    }
    if (!answer.empty()) (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  if (answer.rfind("setup: ", 0) == 0) throw velmora::testing::TestSetupError(answer);
  return answer;
}

TEST(CredentialSave, AFullDiskKeepsTheEarlierFileAndGivesItsRoomBack) {
  velmora::testing::TempDir dir("credential-save");
  const fs::path mount_point = dir / "disk";
  fs::create_directory(mount_point);
  const std::string failure = in_small_tmpfs(mount_point, 64 * 1024, [&]() -> std::string {
    const fs::path path = mount_point / "credentials.json";
    velmora::log::ScopedLogCapture logs;
    CredentialManager store(path);
    store.update([](CredentialMap& m) { m = store_of("small", 3); });
    if (!store.save_to_file()) return "the first save failed";
    const std::string good = write_credential_file(store_of("small", 3));
    // Far more than the disk holds: the write stops with "No space left on device".
    store.update([](CredentialMap& m) { m = store_of("large", 2000); });
    if (store.save_to_file()) return "a save larger than the disk succeeded";
    if (logs.count(velmora::log::Level::Warn, "failed to save credentials to disk") != 1) {
      return "the failed save gave no warning";
    }
    bool named = false;
    for (const auto& r : logs.records()) {
      if (r.field("e").find("No space left on device") != std::string::npos) named = true;
    }
    if (!named) return "the warning does not name the full disk";
    if (file_text(path) != good) return "the earlier file changed: " + file_text(path).substr(0, 80);
    const auto left = others_in(mount_point, {"credentials.json"});
    if (!left.empty()) return "the failed save left " + left.front();
    // The room of the failed write is free again: a store that fits is saved.
    store.update([](CredentialMap& m) { m = store_of("fits", 50); });
    if (!store.save_to_file()) return "a save that fits failed after the full disk";
    CredentialManager again(path);
    again.load_from_file();
    if (again.read([](const CredentialMap& m) { return m; }) != store_of("fits", 50)) return "the new file reads wrong";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
