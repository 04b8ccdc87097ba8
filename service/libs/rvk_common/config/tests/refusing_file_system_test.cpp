// Stores and log lines on a file system that refuses them: full, read-only, or with the target as a mount point.
// Each case runs on a thread of its own mount namespace, in which the directory is a small tmpfs.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/config/local_config.hpp"
#include "service/config/log_file.hpp"
#include "service/config/protection.hpp"
#include "store_fixture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/setup_error.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;
using velmora::testing::read_file;
using velmora::testing::write_file;

// Runs `body` on a thread whose mount namespace is its own, with a fresh tmpfs mounted at `dir` with `options`.
// Whatever the body writes there is gone when it returns. A namespace or mount that cannot be made fails the test
// with the reason.
void on_own_tmpfs(const std::filesystem::path& dir, const std::string& options, const std::function<void()>& body) {
  std::string setup_error;
  std::thread([&] {
    std::filesystem::create_directories(dir);
    if (::unshare(CLONE_NEWNS | CLONE_FS) != 0) {
      setup_error = std::string("unshare(CLONE_NEWNS) needs root: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      setup_error = std::string("tmpfs at ") + dir.string() + ": " + std::strerror(errno);
    } else {
      body();
    }
  }).join();
  if (!setup_error.empty()) throw velmora::testing::TestSetupError(setup_error);
}

void must_mount(const char* source, const std::filesystem::path& target, unsigned long flags) {
  ASSERT_EQ(::mount(source, target.c_str(), nullptr, flags, nullptr), 0) << target << ": " << std::strerror(errno);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class RefusingFileSystemTest : public StoreTest {};

// A store the file system refuses logs its reason, leaves the last good file as it was and no temporary file
// beside it, gives back its descriptors, and keeps the change in memory; once the fault is gone the same value set
// again is stored (memory already held it, the file did not), and so is the next change. Checked for each of the
// three files (and the id and the unlock PIN, through their own setters) with a full disk (the write fails part
// way; the value never fits), a disk filled by another file that is then removed, a read-only file system (the
// temporary file cannot be made) and a target that is a mount point (the rename fails).
TEST_F(RefusingFileSystemTest, ARefusedStoreKeepsTheLastGoodFile) {
  const struct {
    std::string suffix;
    std::function<void(const std::string&)> set;
    std::function<std::string()> live;
    std::function<std::string()> stored;
    bool keeps_long_texts = true;  // the id and the PIN are written empty beyond 128 characters
  } files[] = {
      {"",
       [](const std::string& value) {
         Config record = Config::get();
         record.salt = value;
         Config::set(record);
       },
       [] { return Config::get().salt; }, [] { return Config::load().salt; }},
      {"2", [](const std::string& value) { Config::set_option("note", value); },
       [] { return Config::get_option("note"); }, [] { return Config2::load().options["note"]; }},
      {"_local", [](const std::string& value) { LocalConfig::set_option("theme", value); },
       [] { return LocalConfig::get_option("theme"); }, [] { return LocalConfig::load().options["theme"]; }},
      {"", [](const std::string& value) { Config::set_id(value); }, [] { return Config::get().id; },
       [] { return unprotect_text(Config::load().enc_id).text; }, false},
      {"2", [](const std::string& value) { Config::set_unlock_pin(value); }, [] { return Config::get_unlock_pin(); },
       [] { return unprotect_text(Config2::load().unlock_pin).text; }, false},
  };
  const std::string big(64 * 1024, 'x');  // more than the whole file system holds
  const struct {
    std::string name;
    std::string value;
    std::string reason;
    std::function<void(const std::filesystem::path&)> make, lift;
    bool fits_after_lift = true;
  } faults[] = {
      {"full disk", big, "Failed to write configuration file", [](const std::filesystem::path&) {},
       [](const std::filesystem::path&) {}, false},
      {"filled disk", "changed", "Failed to write configuration file",
       [](const std::filesystem::path& file) {
         std::ofstream filler(file.parent_path() / "filler", std::ios::binary);
         const std::string block(1024, 'f');
         for (int i = 0; i < 64 && filler.write(block.data(), block.size()).flush(); ++i) {
         }
       },
       [](const std::filesystem::path& file) { std::filesystem::remove(file.parent_path() / "filler"); }},
      {"read-only", "changed", "Failed to open configuration file",
       [](const std::filesystem::path& file) { must_mount(nullptr, file.parent_path(), MS_REMOUNT | MS_RDONLY); },
       [](const std::filesystem::path& file) { must_mount(nullptr, file.parent_path(), MS_REMOUNT); }},
      {"mount point", "changed", "Failed to write configuration file",
       [](const std::filesystem::path& file) { must_mount(file.c_str(), file, MS_BIND); },
       [](const std::filesystem::path& file) { ASSERT_EQ(::umount(file.c_str()), 0) << std::strerror(errno); }},
  };
  for (const auto& fault : faults) {
    for (const auto& file : files) {
      if (!fault.fits_after_lift && !file.keeps_long_texts) continue;
      const std::string what = fault.name + " " + file.suffix;
      restart_process();
      logs_.clear();
      on_own_tmpfs(config_dir(), "size=16k", [&] {
        const auto path = config_file(file.suffix);
        file.set("good");
        const std::string good = read_file(path);
        const auto names = names_in(config_dir());
        const std::size_t descriptors = open_descriptors();
        fault.make(path);
        file.set(fault.value);
        EXPECT_EQ(open_descriptors(), descriptors) << what;
        EXPECT_EQ(logs_.count(Level::Error, "Failed to store " + file.suffix + " config: " + fault.reason), 1u)
            << what;
        EXPECT_EQ(read_file(path), good) << what;
        fault.lift(path);
        EXPECT_EQ(names_in(config_dir()), names) << what;
        EXPECT_EQ(file.live(), fault.value) << what;
        if (fault.fits_after_lift) {
          file.set(fault.value);
          EXPECT_EQ(file.stored(), fault.value) << what;
        }
        file.set("after");
        EXPECT_EQ(file.stored(), "after") << what;
      });
    }
  }
}

// A permanent password the file system refuses is in force in memory but not answered as set; the next store of
// the record, though it changes nothing, writes it.
TEST_F(RefusingFileSystemTest, APermanentPasswordNotStoredIsNotAnsweredAsSet) {
  on_own_tmpfs(config_dir(), "size=16k", [&] {
    ASSERT_FALSE(Config::get_id().empty());
    ASSERT_TRUE(exists(config_file()));
    must_mount(nullptr, config_dir(), MS_REMOUNT | MS_RDONLY);
    EXPECT_FALSE(Config::set_permanent_password("Secret-1"));
    EXPECT_TRUE(Config::has_permanent_password());
    EXPECT_EQ(Config::load().password, "");
    must_mount(nullptr, config_dir(), MS_REMOUNT);
    Config::set_key_confirmed(false);
    EXPECT_EQ(Config::load().password, Config::get_permanent_password_storage_and_salt().first);
    EXPECT_EQ(Config::load().salt, Config::get_permanent_password_storage_and_salt().second);
    EXPECT_TRUE(Config::set_permanent_password("Secret-2"));
  });
}

// A full disk takes a log line only in part: the failure goes to standard error and the part is taken back, so
// that once there is room again every line of the file is whole (Python's strptime reads each of them).
TEST(RefusingFileSystem, ALogLineTheDiskCannotHoldLeavesNoPart) {
  velmora::testing::TempDir dir("rvk-log-full");
  const auto logs = dir.path() / "log";
  on_own_tmpfs(logs, "size=16k", [&] {
    write_file(logs / "filler", std::string(8 * 1024, 'f'));
    log::FileLoggerOptions options{logs, "service", log::default_filter(), false, {}, 16ULL * 1024 * 1024, 90};
    auto logger = log::FileLogger::open(std::move(options));
    ASSERT_TRUE(logger);
    auto line = [&](const std::string& message) {
      (*logger)->write(velmora::log::Record{Level::Info, "rvk_common::config", "src/config.cpp", 7, message, {}});
    };
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) line("line " + std::to_string(i) + " " + std::string(40, 'z'));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("log: cannot write to " + (*logger)->current_path().string() + ": No space left on device"),
              std::string::npos)
        << errors;
    std::filesystem::remove(logs / "filler");
    line("after the disk had room again");
    const std::string text = read_file((*logger)->current_path());
    auto parsed = velmora::testing::run_oracle("log_lines.py", {}, text);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    std::vector<std::string> messages;
    std::istringstream out(parsed.out);
    for (std::string l; std::getline(out, l);) messages.push_back(nlohmann::json::parse(l)["message"]);
    ASSERT_GT(messages.size(), 1u);
    EXPECT_EQ(messages.front(), "line 0 " + std::string(40, 'z'));
    EXPECT_EQ(messages.back(), "after the disk had room again");
  });
}

}  // namespace
}  // namespace service::config::testing
