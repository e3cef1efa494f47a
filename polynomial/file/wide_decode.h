// Decoding of encoded doubles many at a time, for CPUs with AVX-512 and
// its byte permutes (VBMI):
// tables of where the next value and the one after it start, for every
// byte of a buffer (so a reader walking a run of values takes one load and
// an add per two values, where decoding the heads takes four dependent
// loads), and the decoding of up to 32 values eight per instruction.
// Chosen when the program runs; on other CPUs readers decode one value at
// a time.
#ifndef CHEBY_POLYNOMIAL_FILE_WIDE_DECODE_H
#define CHEBY_POLYNOMIAL_FILE_WIDE_DECODE_H

#include <cstddef>
#include <cstdint>

namespace cheby_file {

// Bytes the routines below may read and write past the n they are given;
// buffers handed to them must have them.
constexpr size_t kWideSlack = 192;

// Longest step a one-value table entry holds, whatever the bytes (a
// two-value entry holds at most twice that): a reader that moves by table
// steps stays within count * kLongestStep bytes of its start.
constexpr size_t kLongestStep = 24;

// Most values decode_doubles takes in one call.
constexpr int kMostWideValues = 32;

struct wide_decoder {
  // Fills one[i], for every i < n, with the byte count of the encoded
  // double that starts at bytes[i]: 1 for a head without mantissa bytes,
  // else 2 + m + e for m mantissa bytes and an exponent of e bytes; and
  // two[i] with the byte count of that double and the one behind it.
  // Exact for well-formed doubles (m <= 15, e <= 4) whose bytes lie below
  // bytes + n; for other bytes one[i] is some value from 1 to
  // kLongestStep, and the fault must be found by decoding.
  void (*step_tables)(const unsigned char* bytes, size_t n, unsigned char* one,
                      unsigned char* two);

  // Decodes count (<= kMostWideValues) doubles, value i encoded at
  // bytes + offsets[i], into out[i], bit for bit as pio_decode_double
  // does, for the common forms: no mantissa byte, or 1 to 8 mantissa
  // bytes with an exponent of at most 4 bytes and a normal finite result.
  // Returns the set of i (bit i) whose value has another form: their
  // out[i] hold nothing useful, and the caller decodes them one by one.
  // Reads the 16 bytes from each offset (they hold any common form).
  uint32_t (*decode_doubles)(const unsigned char* bytes, const uint32_t* offsets, int count,
                             double* out);
};

// The wide decoder of this CPU, or null when it has none or the portable
// path was asked for.
const wide_decoder* wide_decoder_for_this_cpu();

// From now on, wide_decoder_for_this_cpu() returns null when
// portable_only is true, and the CPU's decoder again when it is false:
// lets tests take the path of other machines.
void use_portable_decoding(bool portable_only);

// The step tables one position at a time: the reference the wide
// routine is held to. Reads up to 40 bytes past bytes[n - 1], and one[i]
// up to i = n + 23: it fills one[] that far.
void step_tables_portable(const unsigned char* bytes, size_t n, unsigned char* one,
                          unsigned char* two);

}  // namespace cheby_file

#endif  // CHEBY_POLYNOMIAL_FILE_WIDE_DECODE_H
