// pio_decode_int and pio_decode_double on buffers exactly as long as the
// input: the decoders must read no more than the head announces (and never
// more than the documented maximum), and never loop on a corrupt exponent.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pio/pio_pkg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> buf(data, data + size);  // heap copy: over-reads are caught

  const int n = data[0] & 0x7F;
  if (n > 4 || size >= static_cast<size_t>(1 + n)) {
    int v = 0;
    pio_decode_int(&v, buf.data());
    if (n > 4 && v != 0) __builtin_trap();
  }

  const int m = data[0] & 0x7F;
  size_t needed = 1;
  if (m >= 1 && m <= 15) {
    needed = 1 + m + 1;
    if (size >= needed) {
      const int e = data[1 + m] & 0x7F;
      if (e <= 4) needed += e;
    }
  }
  if (size >= needed) {
    double d = 0;
    pio_decode_double(&d, buf.data());
    // What decodes as finite must encode back to a value that decodes the same.
    if (d == d && d - d == 0.0) {
      char out[16];
      int len = 0;
      pio_encode_double(&d, out, &len);
      if (len < 1 || len > 11) __builtin_trap();
      double back = 0;
      pio_decode_double(&back, out);
      if (std::memcmp(&back, &d, sizeof d) != 0 && !(d == 0.0 && back == 0.0)) __builtin_trap();
    }
  }
  return 0;
}
