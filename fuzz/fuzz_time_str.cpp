// time_str_2_jul and time_str_2_dbl on arbitrary strings. Whatever they
// accept must format within the 22-byte bound, read back to the same
// instant within half a millisecond (formatting rounds to the millisecond),
// and the formatted string must be a fixed point: read and formatted again,
// it comes out byte for byte the same.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "time/time_pkg.h"

namespace {

// Formats through `format` into a guarded buffer; traps on a write past the
// 22 bytes or a missing NUL.
template <class T>
std::string formatted(int (*format)(const T*, char*), T value) {
  char out[TIME_STR_SIZE + 8];
  std::memset(out, 0x5A, sizeof out);
  format(&value, out);
  if (std::memchr(out, '\0', TIME_STR_SIZE) == nullptr) __builtin_trap();
  for (size_t i = TIME_STR_SIZE; i < sizeof out; ++i) {
    if (out[i] != 0x5A) __builtin_trap();
  }
  return out;
}

// The read-format-read cycle of one pair of functions: `first` is what the
// input read as; the formatted string must read back within half a
// millisecond of it (plus the rounding of doubles near 2e11 for Julian
// seconds) and format again to itself.
void check_round_trip(int (*read)(const char*, double*), int (*format)(const double*, char*),
                      double first) {
  const std::string once = formatted(format, first);
  double back = 0;
  if (read(once.c_str(), &back) != 0) __builtin_trap();
  const double slack = 0.5e-3 + 4.0 * std::fabs(first) * 0x1p-52;
  if (!(std::fabs(back - first) <= slack)) __builtin_trap();
  if (formatted(format, back) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  double jul = 0, secs = 0;
  const int jul_refused = time_str_2_jul(s.c_str(), &jul);
  const int secs_refused = time_str_2_dbl(s.c_str(), &secs);
  // Both readers accept the same strings.
  if (jul_refused != secs_refused) __builtin_trap();
  if (jul_refused != 0) return 0;
  check_round_trip(time_str_2_jul, time_jul_2_str, jul);
  check_round_trip(time_str_2_dbl, time_dbl_2_str, secs);
  return 0;
}
