// time_str_2_jul on arbitrary strings; whatever it accepts must format
// within the 22-byte bound and read back.
#include <cstdint>
#include <cstring>
#include <string>

#include "time/time_pkg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  double jul = 0;
  if (time_str_2_jul(s.c_str(), &jul) != 0) return 0;
  char out[22 + 8];
  std::memset(out, 0x5A, sizeof out);
  time_jul_2_str(&jul, out);
  if (std::memchr(out, '\0', 22) == nullptr) __builtin_trap();
  for (size_t i = 22; i < sizeof out; ++i) {
    if (out[i] != 0x5A) __builtin_trap();
  }
  double back = 0;
  if (time_str_2_jul(out, &back) != 0) __builtin_trap();
  return 0;
}
