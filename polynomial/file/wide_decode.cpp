// Encoded doubles decoded eight at a time with AVX-512 (F, BW, DQ, VL and
// VBMI), chosen when the program runs, and the portable step tables the
// wide ones are held to.
//
// The common form of an encoded double (head, m <= 8 mantissa bytes, an
// exponent of e <= 4 bytes) lies within 14 bytes of its head, so one
// 16-byte load per value brings all of it into registers, and byte
// permutes pick its parts out. From there the arithmetic is that of the
// one-value decoder: the first min(m, 7) digits as one integer, converted
// once (rounding where pio_decode_double's sum rounds), the 8th digit
// added after scaling by 256, and the whole scaled by 256^(exponent - m),
// exact while the result stays normal.
#include "polynomial/file/wide_decode.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC's AVX-512 headers start some results from an undefined register,
// which its flow analysis then reports as maybe used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define CHEBY_HAVE_WIDE_DECODER 1
#define CHEBY_WIDE __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))
#endif

namespace cheby_file {

void step_tables_portable(const unsigned char* bytes, size_t n, unsigned char* one,
                          unsigned char* two) {
  for (size_t i = 0; i < n + kLongestStep; ++i) {
    const unsigned m = bytes[i] & 0x7Fu;
    if (m == 0) {
      one[i] = 1;
      continue;
    }
    // Masked as the wide routine masks: exact for m <= 15 and e <= 4,
    // at most 24 for anything else.
    const unsigned mantissa = m & 0x0Fu;
    const unsigned exponent = bytes[i + 1 + mantissa] & 0x07u;
    one[i] = static_cast<unsigned char>(2 + mantissa + exponent);
  }
  for (size_t i = 0; i < n; ++i) two[i] = static_cast<unsigned char>(one[i] + one[i + one[i]]);
}

namespace {

#ifdef CHEBY_HAVE_WIDE_DECODER
// 64 positions at a time: the byte that decides position i's step lies
// at most 87 bytes on (the exponent head 1 + m <= 16 bytes on, the next
// value's step at most kLongestStep), so a two-register byte permute of
// the 128 bytes from i picks it out.
CHEBY_WIDE inline __m512i positions() {
  return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                         44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26,
                         25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                         5, 4, 3, 2, 1, 0);
}

// one[i .. i + 63], stored and returned; reads bytes[i .. i + 127].
CHEBY_WIDE inline __m512i one_block(const unsigned char* bytes, size_t i, unsigned char* one) {
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i head = _mm512_loadu_si512(bytes + i);
  const __m512i behind = _mm512_loadu_si512(bytes + i + 64);
  const __m512i mantissa = _mm512_and_si512(head, _mm512_set1_epi8(0x0F));
  const __m512i exponent_head = _mm512_permutex2var_epi8(
      head, _mm512_add_epi8(positions(), _mm512_add_epi8(mantissa, ones)), behind);
  const __m512i length =
      _mm512_add_epi8(_mm512_add_epi8(_mm512_set1_epi8(2), mantissa),
                      _mm512_and_si512(exponent_head, _mm512_set1_epi8(0x07)));
  const __mmask64 empty = _mm512_testn_epi8_mask(head, _mm512_set1_epi8(0x7F));
  const __m512i steps = _mm512_mask_mov_epi8(length, empty, ones);
  _mm512_storeu_si512(one + i, steps);
  return steps;
}

// Block by block, one[] a block ahead of two[], which reads it up to
// kLongestStep past its own block.
CHEBY_WIDE void step_tables_wide(const unsigned char* bytes, size_t n, unsigned char* one,
                                 unsigned char* two) {
  __m512i first = one_block(bytes, 0, one);
  for (size_t i = 0; i < n; i += 64) {
    const __m512i behind = one_block(bytes, i + 64, one);
    const __m512i second =
        _mm512_permutex2var_epi8(first, _mm512_add_epi8(positions(), first), behind);
    _mm512_storeu_si512(two + i, _mm512_add_epi8(first, second));
    first = behind;
  }
}

// Byte permutes over the first 16 bytes of eight values (value v at
// bytes 16 v .. 16 v + 15 of two registers), giving 64-bit lane v:
struct permutes {
  // the mantissa bytes 1..8 as a big-endian word;
  unsigned char mantissa[64];
  // bytes 1 + t, to which m is added: the exponent head and magnitude;
  unsigned char exponent[64];
  // byte 8 in the lane's low byte (the rest masked off);
  unsigned char eighth[64];
  // within one lane of 8 bytes, its low byte in every byte.
  unsigned char spread[64];
};

constexpr permutes make_permutes() {
  permutes p{};
  for (int v = 0; v < 8; ++v) {
    for (int t = 0; t < 8; ++t) {
      p.mantissa[8 * v + t] = static_cast<unsigned char>(16 * v + 8 - t);
      p.exponent[8 * v + t] = static_cast<unsigned char>(16 * v + 1 + t);
      p.eighth[8 * v + t] = static_cast<unsigned char>(16 * v + 8);
      p.spread[8 * v + t] = static_cast<unsigned char>(8 * (v % 2));
    }
  }
  return p;
}

alignas(64) constexpr permutes kPermutes = make_permutes();

// Right shift that keeps the first min(m, 7) digits of the big-endian
// word, by m & 7 (m = 8 keeps 7 as m = 7 does).
alignas(64) constexpr int64_t kDigitShifts[8] = {8, 56, 48, 40, 32, 24, 16, 8};
// The low e bytes of a word, by e & 7 (e <= 4 in the common form).
alignas(64) constexpr int64_t kByteMasks[8] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0, 0, 0};

// The 16 bytes at each of p[0..3], in that order.
CHEBY_WIDE inline __m512i four(const unsigned char* const* p) {
  __m512i r = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0])));
  r = _mm512_inserti64x2(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1])), 1);
  r = _mm512_inserti64x2(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2])), 2);
  return _mm512_inserti64x2(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3])), 3);
}

// The first here (1..8; 8 when full) of the eight values at bytes +
// offsets[0..7]. Returns the lanes whose value has another form than the
// common one.
template <bool full>
CHEBY_WIDE inline __mmask8 decode_eight(const unsigned char* bytes, const uint32_t* offsets,
                                        int here, double* out) {
  const __mmask8 active = static_cast<__mmask8>((1u << here) - 1);
  const __m512i zero = _mm512_setzero_si512();
  // The first 16 bytes of values 0..3 in the first register, of 4..7 in
  // the second; lanes past here repeat the last value.
  const unsigned char* at[8];
  for (int v = 0; v < 8; ++v) at[v] = bytes + offsets[full || v < here ? v : here - 1];
  const __m512i first = four(at);
  const __m512i second = four(at + 4);
  const __m512i head_bytes = _mm512_permutex2var_epi64(
      first, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), second);
  const __m512i m = _mm512_and_si512(head_bytes, _mm512_set1_epi64(0x7F));

  // The first min(m, 7) digits as one integer, converted once; the 8th,
  // when there is one, added after scaling by 256 (exact).
  const __m512i digit_bytes = _mm512_permutex2var_epi8(
      first, _mm512_load_si512(kPermutes.mantissa), second);
  const __m512i word =
      _mm512_srlv_epi64(digit_bytes, _mm512_permutexvar_epi64(m, _mm512_load_si512(kDigitShifts)));
  __m512d digits = _mm512_cvtepi64_pd(word);
  const __m512i eighth = _mm512_maskz_permutex2var_epi8(
      0x0101010101010101ull, first, _mm512_load_si512(kPermutes.eighth), second);
  digits = _mm512_mask_fmadd_pd(digits, _mm512_cmpeq_epi64_mask(m, _mm512_set1_epi64(8)),
                                _mm512_set1_pd(256.0), _mm512_cvtepi64_pd(eighth));

  // The exponent, 1 + m bytes on: its head, then its magnitude, least
  // significant byte first. Negated in 64 bits: a magnitude of 2^31 or
  // more, which pio_decode_int's 32-bit arithmetic wraps, is out of range
  // either way and left to the one-value decoder.
  const __m512i exponent_at = _mm512_add_epi8(
      _mm512_shuffle_epi8(m, _mm512_load_si512(kPermutes.spread)),
      _mm512_load_si512(kPermutes.exponent));
  const __m512i exponent_bytes = _mm512_permutex2var_epi8(first, exponent_at, second);
  const __m512i e = _mm512_and_si512(exponent_bytes, _mm512_set1_epi64(0x7F));
  const __m512i magnitude = _mm512_and_si512(
      _mm512_srli_epi64(exponent_bytes, 8), _mm512_permutexvar_epi64(e, _mm512_load_si512(kByteMasks)));
  const __mmask8 negative = _mm512_test_epi64_mask(exponent_bytes, _mm512_set1_epi64(0x80));
  const __m512i exponent = _mm512_mask_sub_epi64(magnitude, negative, zero, magnitude);

  // times 256^(exponent - m), built as a double when it lies within
  // 256^-127 .. 256^127 (its biased exponent 8 power + 1023 in 11 bits).
  const __m512i power = _mm512_sub_epi64(exponent, m);
  const __mmask8 in_range = _mm512_cmple_epu64_mask(
      _mm512_add_epi64(power, _mm512_set1_epi64(127)), _mm512_set1_epi64(254));
  const __m512d scale = _mm512_castsi512_pd(
      _mm512_add_epi64(_mm512_slli_epi64(power, 55), _mm512_set1_epi64(int64_t{1023} << 52)));
  const __m512d scaled = _mm512_mul_pd(digits, scale);
  // At least 256^-127 (digits >= 1), so normal; the one-value decoder
  // takes the values that overflow, and refuses them.
  const __mmask8 finite =
      _mm512_cmp_pd_mask(scaled, _mm512_set1_pd(1.7976931348623157e308), _CMP_LE_OQ);

  const __mmask8 empty = _mm512_testn_epi64_mask(head_bytes, _mm512_set1_epi64(0x7F));
  const __mmask8 common = static_cast<__mmask8>(
      (_mm512_cmple_epu64_mask(m, _mm512_set1_epi64(8)) &
       _mm512_cmple_epu64_mask(e, _mm512_set1_epi64(4)) & in_range & finite) |
      empty);
  // The head's sign bit onto the value; a value without mantissa bytes is
  // +0.0 whatever its sign.
  const __m512i sign = _mm512_slli_epi64(_mm512_and_si512(head_bytes, _mm512_set1_epi64(0x80)), 56);
  const __m512i value = _mm512_maskz_xor_epi64(static_cast<__mmask8>(~empty),
                                               _mm512_castpd_si512(scaled), sign);
  _mm512_mask_storeu_epi64(out, active, value);
  return static_cast<__mmask8>(active & ~common);
}

CHEBY_WIDE uint32_t decode_doubles_wide(const unsigned char* bytes, const uint32_t* offsets,
                                        int count, double* out) {
  uint32_t left = 0;
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    left |= static_cast<uint32_t>(decode_eight<true>(bytes, offsets + i, 8, out + i)) << i;
  }
  if (i < count) {
    left |= static_cast<uint32_t>(decode_eight<false>(bytes, offsets + i, count - i, out + i)) << i;
  }
  return left;
}

const wide_decoder kWide = {step_tables_wide, decode_doubles_wide};

const wide_decoder* best_for_this_cpu() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi")) {
    return &kWide;
  }
  return nullptr;
}
#else
const wide_decoder* best_for_this_cpu() { return nullptr; }
#endif

std::atomic<bool> portable_only{false};

}  // namespace

const wide_decoder* wide_decoder_for_this_cpu() {
  static const wide_decoder* const best = best_for_this_cpu();
  return portable_only.load(std::memory_order_relaxed) ? nullptr : best;
}

void use_portable_decoding(bool portable) {
  portable_only.store(portable, std::memory_order_relaxed);
}

}  // namespace cheby_file
