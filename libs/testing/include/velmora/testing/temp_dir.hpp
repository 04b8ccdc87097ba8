#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object is destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of a child of the directory; nothing is created.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or with none, removes it) for the object's lifetime and restores the old value
// afterwards. Not thread-safe: construct it before the code under test starts threads.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points HOME at a fresh temporary directory for the object's lifetime and restores the old value afterwards.
// Not thread-safe: construct it before the code under test starts threads.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

// Writes `text` to `path`, creating parent directories; throws TestSetupError on failure.
void write_file(const std::filesystem::path& path, std::string_view text);
// Reads a whole file; throws TestSetupError when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace velmora::testing
