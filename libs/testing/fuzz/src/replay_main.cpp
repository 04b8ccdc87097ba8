// The main of a fuzz target built as a plain test: feeds every file below the folders (or the files) named on the
// command line to LLVMFuzzerTestOneInput, in name order, each in a heap buffer of exactly its size so that the
// sanitizers see a read past its end. A missing or empty corpus fails the test: a replay that feeds nothing
// would pass without checking anything.
//
//   NAME_fuzz_replay [--mutations=COUNT] CORPUS_FOLDER_OR_FILE...
//
// --mutations=COUNT then feeds COUNT deterministic mutations of the corpus as well (the same ones in every run, so
// that a failure repeats). A mutation that ends the process with a signal is written to
// NAME_fuzz_replay.mutation-crash in the working folder first: the reproducer for the corpus.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/testing/fuzz_mutations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The mutation being fed, for the signal handler (set only while one runs).
const std::uint8_t* g_mutation = nullptr;
std::size_t g_mutation_size = 0;
std::string g_crash_file;

void write_mutation_and_die(int signal_number) {
  if (g_mutation != nullptr) {
    const int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < g_mutation_size) {
        const ssize_t n = ::write(fd, g_mutation + done, g_mutation_size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      static constexpr char kNote[] = "the failing mutation is in ";
      (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
      (void)!::write(STDERR_FILENO, g_crash_file.data(), g_crash_file.size());
      (void)!::write(STDERR_FILENO, "\n", 1);
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void catch_fatal_signals() {
  for (const int signal_number : {SIGILL, SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
    struct sigaction action {};
    action.sa_handler = write_mutation_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void feed(std::span<const std::uint8_t> bytes) {
  // new[] of zero bytes still gives a distinct pointer, as libFuzzer passes for an empty input.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

// COUNT of "--mutations=COUNT"; false when the argument is not that option or its count is not a number.
bool mutations_option(const std::string& argument, std::size_t& count) {
  static constexpr std::string_view kOption = "--mutations=";
  if (argument.rfind(kOption, 0) != 0) return false;
  const std::string digits = argument.substr(kOption.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  count = std::stoul(digits);
  return true;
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
  int first = 1;
  std::size_t mutations = 0;
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0) {
    if (!mutations_option(argv[1], mutations)) {
      std::fprintf(stderr, "unknown option %s\n", argv[1]);
      return 2;
    }
    first = 2;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--mutations=COUNT] CORPUS_FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  feed({});
  std::size_t fed = 0;
  std::vector<std::vector<std::uint8_t>> corpus;
  for (int i = first; i < argc; ++i) {
    std::string error;
    const std::vector<fs::path> files = corpus_files(argv[i], error);
    if (files.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    for (const fs::path& file : files) {
      std::vector<std::uint8_t> bytes;
      if (!read_file(file, bytes)) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      // Named before it runs, so that a crash shows which input caused it.
      std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
      feed(bytes);
      ++fed;
      corpus.push_back(std::move(bytes));
    }
  }
  std::printf("replayed %zu inputs and the empty one\n", fed);
  if (mutations > 0) {
    std::fprintf(stderr, "feeding %zu mutations of the corpus\n", mutations);
    g_crash_file = fs::path(argv[0]).filename().string() + ".mutation-crash";
    catch_fatal_signals();
    velmora::testing::feed_mutations(corpus, mutations, 0x5eed5eedULL, [](std::span<const std::uint8_t> input) {
      g_mutation = input.data();
      g_mutation_size = input.size();
      feed(input);
      g_mutation = nullptr;
    });
    std::printf("fed %zu mutations\n", mutations);
  }
  return 0;
}
