"""Expected float texts, one line per input line.

Input lines: "f64 <16 hex digits>" or "f32 <8 hex digits>", the value's bits (finite values only).
Output lines: "<compact> <positional16> <positional13>".

The digits come from Python itself: repr() for a 64-bit value (the shortest digits that read back, the closest
when several are as short); for a 32-bit value an exact search with decimal arithmetic over the interval of
reals that round to it. Positional16 of a 64-bit value is repr() with the exponent written as "e16"/"e-7" and
the one decade repr writes with an exponent but the form writes plainly (0.00001 .. 0.0000999...).
"""
import struct
import sys
from decimal import Decimal, getcontext

getcontext().prec = 400


def from_f32_bits(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]


def digits_of(text):
    """(negative, digits, point) of a decimal text: value = 0.digits x 10^point, no trailing zeros."""
    sign, digits, exponent = Decimal(text).normalize().as_tuple()
    return sign == 1, ''.join(map(str, digits)), len(digits) + exponent


def shortest_f32(bits):
    """The shortest decimal that rounds to the 32-bit value, the closest to it among those as short."""
    negative = bits >> 31 == 1
    magnitude = bits & 0x7FFFFFFF
    value = Decimal(from_f32_bits(magnitude))
    if magnitude < 0x7F7FFFFF:
        up = Decimal(from_f32_bits(magnitude + 1))
    else:  # the largest float: the next step up is as wide as the one below
        up = value + (value - Decimal(from_f32_bits(magnitude - 1)))
    down = Decimal(from_f32_bits(magnitude - 1)) if magnitude > 0 else -value
    low, high = (down + value) / 2, (value + up) / 2
    even = magnitude % 2 == 0  # ties round to the even neighbour: the bounds belong to an even value
    def inside(d):
        return (low <= d <= high) if even else (low < d < high)
    for n in range(1, 10):
        exp = value.adjusted() - n + 1
        unit = Decimal(1).scaleb(exp)
        floor = (value / unit).to_integral_value(rounding='ROUND_FLOOR') * unit
        candidates = [c for c in (floor, floor + unit) if c > 0 and inside(c)]
        # A candidate may have n + 1 digits when the floor was 99..9; it still counts, it reads 10..0 at n digits.
        if candidates:
            # Equally close: the even last digit, as correct rounding of the exact value would give.
            best = min(candidates, key=lambda c: (abs(c - value), int(c / unit) % 2))
            _, d, p = digits_of(str(best))
            return negative, d, p
    raise AssertionError('no shortest digits for %08x' % bits)


def positional(negative, digits, point, lowest, highest):
    out = '-' if negative else ''
    n = len(digits)
    if n <= point <= highest:
        return out + digits + '0' * (point - n) + '.0'
    if 0 < point <= highest:
        return out + digits[:point] + '.' + digits[point:]
    if lowest <= point <= 0:
        return out + '0.' + '0' * (-point) + digits
    return out + digits[0] + ('.' + digits[1:] if n > 1 else '') + 'e' + str(point - 1)


def compact(x, negative, digits, point):
    """What C++'s to_chars writes by default: the shorter of %f and %e at the precision that reads back (%f on a
    tie), '.0' added to a bare integer. In %f a whole number keeps all its digits, exact, as printf writes them;
    %e carries the shortest digits."""
    n = len(digits)
    fixed = '%.*f' % (max(0, n - point), abs(x))
    e = point - 1
    scientific = digits[0] + ('.' + digits[1:] if n > 1 else '') + 'e' + ('-' if e < 0 else '+') + '%02d' % abs(e)
    text = fixed if len(fixed) <= len(scientific) else scientific
    if '.' not in text and 'e' not in text:
        text += '.0'
    return ('-' if negative else '') + text


def zero_texts(negative):
    text = '-0.0' if negative else '0.0'
    return text, text, text


def main():
    for line in sys.stdin:
        kind, hex_bits = line.split()
        bits = int(hex_bits, 16)
        if kind == 'f64':
            x = struct.unpack('<d', struct.pack('<Q', bits))[0]
            if x == 0:
                print(*zero_texts(bits >> 63))
                continue
            negative, digits, point = digits_of(repr(x))
            r = repr(x)
            if 'e' in r:
                mantissa, exponent = r.split('e')
                r = mantissa + 'e' + str(int(exponent))
            p16 = positional(negative, digits, point, -4, 16) if point == -4 else r
            assert p16 == positional(negative, digits, point, -4, 16), (r, p16)
            print(compact(x, negative, digits, point), p16, positional(negative, digits, point, -5, 13))
        else:
            if bits & 0x7FFFFFFF == 0:
                print(*zero_texts(bits >> 31))
                continue
            negative, digits, point = shortest_f32(bits)
            print(compact(from_f32_bits(bits), negative, digits, point), positional(negative, digits, point, -4, 16),
                  positional(negative, digits, point, -5, 13))


main()
