#pragma once
// A whole file mapped read-only into memory, for reading large files (update images, disk images) once from
// start to end without copying them. The mapping ends with the object.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora {

class MappedFile {
 public:
  // Maps the regular file at `path`; the error is the system's description. An empty file maps to no bytes.
  static Result<MappedFile, std::string> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velmora
