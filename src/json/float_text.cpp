/*
 * Formats a finite double by taking the shortest round-trip digits from std::to_chars in
 * scientific form and placing the decimal point itself.
 */
#include "json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tavo_json::detail {

std::size_t float_text(double value, char* out) {
  char* p = out;
  // Zero keeps its sign: -0.0 gives "-0.0".
  if (value == 0) {
    if (std::signbit(value)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char sci[kFloatTextMax];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* s = sci;
  if (*s == '-') *p++ = *s++;
  char digits[20];
  int n = 0;
  digits[n++] = *s++;
  if (*s == '.') {
    for (++s; *s != 'e'; ++s) digits[n++] = *s;
  }
  ++s;  // 'e'
  const bool negative_exp = *s == '-';
  ++s;
  int e = 0;
  for (; s < res.ptr; ++s) e = e * 10 + (*s - '0');
  if (negative_exp) e = -e;
  // E.g. 12.34 gives "1.234e+01": digits "1234", n 4, e 1, k 2, so the middle branch writes
  // "12.34"; 3.0 gives n 1, k 1 and the first branch writes "3.0".
  const int k = e + 1;  // value = 0.d1...dn x 10^k
  if (k >= n && k <= 16) {
    std::memcpy(p, digits, n);
    p += n;
    std::memset(p, '0', k - n);
    p += k - n;
    std::memcpy(p, ".0", 2);
    p += 2;
  } else if (k > 0 && k <= 16) {
    std::memcpy(p, digits, k);
    p += k;
    *p++ = '.';
    std::memcpy(p, digits + k, n - k);
    p += n - k;
  } else if (k > -5 && k <= 0) {
    *p++ = '0';
    *p++ = '.';
    // E.g. 0.001234: e -3, k -2, giving "0." then two zeros then "1234".
    std::memset(p, '0', -k);
    p += -k;
    std::memcpy(p, digits, n);
    p += n;
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    // The exponent is written without '+' or leading zeros: 1e20 has k 21 and gives "1e20".
    p = std::to_chars(p, out + kFloatTextMax, k - 1).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace tavo_json::detail
