#pragma once
// The shortest text of a floating-point number that reads back as the same value, in the layouts the programs write.
//
// Every form starts from the same digits: the shortest digit string that reads back to the same 64-bit (double) or
// 32-bit (float) value, the one closest to the value when several are as short (what Python's repr computes for a
// double). The forms differ in where they put the point and how they write an exponent (and Compact in how it
// writes a large whole number). All of them write a
// whole number with ".0", zero as "0.0" or "-0.0", and the values that are no finite numbers as "NaN", "inf" and
// "-inf" (a writer whose format has other words for those, or none, handles them before calling).

#include <string>

namespace velmora {

enum class FloatForm {
  // What std::to_chars writes by default: the shorter of plain and exponent notation, plain on a tie; the exponent
  // as C's printf writes it, with its sign and at least two digits: 1.5, 2.0, 100.0, 1e+05, 0.001, 1e-04, 1.5e-07,
  // 1e+16, 1e+21. A whole number written plainly keeps all its digits, exactly: 123456789012345683968.0, where
  // the shortest digits alone would give 1.2345678901234568e+20.
  Compact,
  // Plain notation while the value is 0.d1d2... x 10^P with -5 < P <= 16 (from four zeros after the point up to
  // sixteen digits before it), exponent notation beyond, the exponent written without "+" and without padding:
  // 1.5, 2.0, 100000.0, 0.00001, 1e-6, 1.5e-7, 1e16, 1e21, 1.7976931348623157e308.
  Positional16,
  // The same with -6 < P <= 13 (five zeros after the point, thirteen digits before it), the layout that 32-bit
  // values get where a message writes them: 0.000001, 1e-7, 1000000000000.0, 1e13.
  Positional13,
};

// `value` in `form`, from its shortest 64-bit digits.
std::string format_float(double value, FloatForm form);

// `value` in `form`, from its shortest 32-bit digits (0.1f gives "0.1", not the digits of the widened double).
std::string format_float(float value, FloatForm form);

}  // namespace velmora
