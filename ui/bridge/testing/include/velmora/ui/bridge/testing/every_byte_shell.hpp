#pragma once
// The terminal check both the core's and the model's tests make against a real shell: printf writes every byte
// value between two markers, and Python's bytes say whether exactly those reached the terminal's output.

#include <cstdio>
#include <string>

#include "velmora/testing/oracle.hpp"

namespace velmora::ui::bridge::testing {

// A printf command line writing "BEGIN", bytes 0-255, "END": the markers are octal escapes too, so the echoed
// command line itself does not contain them.
inline std::string every_byte_printf_command() {
  std::string command = "printf '\\102\\105\\107\\111\\116";
  for (int b = 0; b < 256; ++b) {
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\%03o", b);
    command += escape;
  }
  command += "\\105\\116\\104'\n";
  return command;
}

// Python's verdict on a terminal's output holding that command's run: "same\n" when the bytes between the markers
// are exactly 0-255 (a line feed written as CR LF by the terminal's output processing, as any terminal does).
inline velmora::testing::OracleResult every_byte_verdict(const std::string& output) {
  return velmora::testing::run_python(
      "import sys\n"
      "out=sys.stdin.buffer.read()\n"
      "start=out.index(b'BEGIN')+5\n"
      "body=out[start:out.index(b'END', start)]\n"
      "want=bytes(range(256)).replace(b'\\n', b'\\r\\n')\n"
      "print('same' if body==want else 'differs %r' % body)\n",
      {}, output);
}

}  // namespace velmora::ui::bridge::testing
