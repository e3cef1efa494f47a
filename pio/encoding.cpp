// The portable integer and double encodings, on memory buffers.
#include <cmath>
#include <cstdint>

#include "pio/pio_pkg.h"

namespace {

// Counts the decoders accept; the encoders write at most 4 and 8.
constexpr int kMaxIntBytes = 4;
constexpr int kMaxMantissaBytes = 15;

// Exponents of valid encodings lie in [-134, 128]; anything beyond gives 0 or
// infinity after a few more steps, so the scaling loop stops there instead of
// running for billions of iterations on a corrupt exponent.
constexpr int kExponentClamp = 160;

// scales[i] = 256^-i for i = 1..15, filled on the first decode. All entries
// are exact powers of two. A function-local static keeps the fill
// thread-safe.
const double* decode_scales() {
  static const struct Table {
    double v[kMaxMantissaBytes + 1];
    Table() : v() {
      v[1] = 1.0 / 256.0;
      for (int i = 2; i <= kMaxMantissaBytes; ++i) v[i] = v[i - 1] * (1.0 / 256.0);
    }
  } table;
  return table.v;
}

}  // namespace

extern "C" void pio_encode_int(int* value, char* buf, int* length) {
  int32_t v = *value;
  if (v == 0) {
    buf[0] = 0;
    *length = 1;
    return;
  }
  const bool negative = v < 0;
  // Magnitude in unsigned arithmetic: -2147483648 has the magnitude 2^31.
  uint32_t mag = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  int n = 0;
  while (mag != 0) {
    buf[1 + n] = static_cast<char>(mag & 0xFFu);
    mag >>= 8;
    ++n;
  }
  buf[0] = static_cast<char>(negative ? (n | 0x80) : n);
  *length = n + 1;
}

extern "C" void pio_decode_int(int* value, char* buf) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
  const int head = b[0];
  const bool negative = (head & 0x80) != 0;
  const int n = head & 0x7F;
  if (n == 0 || n > kMaxIntBytes) {
    *value = 0;
    return;
  }
  uint32_t mag = 0;
  for (int i = n; i >= 1; --i) mag = (mag << 8) | b[i];
  if (negative) mag = 0u - mag;
  *value = static_cast<int32_t>(mag);
}

extern "C" void pio_encode_double(double* value, char* buf, int* length) {
  double v = *value;
  // Zero, and values outside the encoding (an infinity or a NaN would never
  // leave the normalising loop), are written as the single byte 00.
  if (v == 0.0 || !std::isfinite(v)) {
    buf[0] = 0;
    *length = 1;
    return;
  }
  int e = 0;
  int sign = 0;
  if (v < 0) {
    sign = 128;
    v = -v;
  }
  if (v < 1.0) {
    while (v * 256.0 < 1.0) {
      v *= 256.0;
      --e;
    }
  } else {
    while (v >= 1.0) {
      v *= 1.0 / 256.0;
      ++e;
    }
  }
  int m = 0;
  while (v != 0.0) {
    const double t = v * 256.0;
    const int d = static_cast<int>(t);
    v = t - d;
    ++m;
    buf[m] = static_cast<char>(d);
  }
  buf[0] = static_cast<char>(sign + m);
  int exp_len = 0;
  pio_encode_int(&e, buf + 1 + m, &exp_len);
  *length = 1 + m + exp_len;
}

extern "C" void pio_decode_double(double* value, char* buf) {
  const double* scales = decode_scales();
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
  const int head = b[0];
  const bool negative = (head & 0x80) != 0;
  const int m = head & 0x7F;
  if (m == 0 || m > kMaxMantissaBytes) {
    *value = 0.0;
    return;
  }
  const int exp_count = b[1 + m] & 0x7F;
  if (exp_count > kMaxIntBytes) {
    *value = 0.0;
    return;
  }
  double v = 0.0;
  for (int i = 1; i <= m; ++i) v += b[i] * scales[i];
  int e = 0;
  pio_decode_int(&e, buf + 1 + m);
  if (e < -kExponentClamp) e = -kExponentClamp;
  if (e > kExponentClamp) e = kExponentClamp;
  if (e < 0) {
    for (int i = 0; i < -e; ++i) v *= 1.0 / 256.0;
  } else {
    for (int i = 0; i < e; ++i) v *= 256.0;
  }
  *value = negative ? -v : v;
}
