// The main of a fuzz target built as a plain test: feeds every file below the folders (or the files) named on the
// command line to LLVMFuzzerTestOneInput, in name order, each in a heap buffer of exactly its size so that the
// sanitizers see a read past its end. A missing or empty corpus fails the test: a replay that feeds nothing
// would pass without checking anything.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::vector<char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void feed(const std::vector<char>& bytes) {
  // new[] of zero bytes still gives a distinct pointer, as libFuzzer passes for an empty input.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

// The files a corpus argument names, sorted; empty with `error` set when there are none.
std::vector<fs::path> corpus_files(const fs::path& where, std::string& error) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    files.push_back(where);
    return files;
  }
  if (!fs::is_directory(where, ec)) {
    error = "no corpus folder or file " + where.string();
    return files;
  }
  for (fs::recursive_directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    error = "cannot list " + where.string() + ": " + ec.message();
    files.clear();
    return files;
  }
  if (files.empty()) error = "corpus folder " + where.string() + " holds no file";
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  feed({});
  std::size_t fed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    const std::vector<fs::path> files = corpus_files(argv[i], error);
    if (files.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    for (const fs::path& file : files) {
      std::vector<char> bytes;
      if (!read_file(file, bytes)) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      // Named before it runs, so that a crash shows which input caused it.
      std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
      feed(bytes);
      ++fed;
    }
  }
  std::printf("replayed %zu inputs and the empty one\n", fed);
  return 0;
}
