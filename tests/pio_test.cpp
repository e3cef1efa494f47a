// Encodings byte for byte, record files, lookup tables and failed transfers.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pio/pio_pkg.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the encoder so a test sees exactly the bytes it wrote: the encoder reports its length in
// n, and only that many bytes of the 16-byte buffer are returned.
Bytes encode_int(int v) {
  char buf[16];
  int n = 0;
  pio_encode_int(&v, buf, &n);
  return Bytes(buf, buf + n);
}

Bytes encode_double(double v) {
  char buf[16];
  int n = 0;
  pio_encode_double(&v, buf, &n);
  return Bytes(buf, buf + n);
}

// The input is padded to 32 bytes of 0xEE so a decoder that reads beyond the encoding stays inside
// the buffer. Any byte it picks up from the padding would spoil the result. Starting from 12345
// shows whether the decoder stored anything at all.
int decode_int(Bytes b) {
  b.resize(32, 0xEE);
  int v = 12345;
  pio_decode_int(&v, reinterpret_cast<char*>(b.data()));
  return v;
}

double decode_double(Bytes b) {
  b.resize(32, 0xEE);
  double v = 12345.0;
  pio_decode_double(&v, reinterpret_cast<char*>(b.data()));
  return v;
}

// Comparing raw bit patterns makes double checks exact and tells -0.0 apart from 0.0, which
// operator== treats as equal.
uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// In these cases the first byte's low bits count the little-endian magnitude bytes that follow,
// and 0x80 marks a negative value. For example, -300 is 0x82 followed by 0x2C 0x01 (0x012C = 300),
// and zero is the single byte 0x00.
TEST(Encoding, IntegerExamples) {
  struct Case {
    int value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01, 0x01}},
      {-1, {0x81, 0x01}},
      {255, {0x01, 0xFF}},
      {256, {0x02, 0x00, 0x01}},
      {-300, {0x82, 0x2C, 0x01}},
      {1000000, {0x03, 0x40, 0x42, 0x0F}},
      {2147483647, {0x04, 0xFF, 0xFF, 0xFF, 0x7F}},
      {std::numeric_limits<int>::min(), {0x84, 0x00, 0x00, 0x00, 0x80}},
  };
  // Each case is checked in both directions, so the encoder and decoder must agree on every listed
  // value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode_int(c.value), c.bytes);
    EXPECT_EQ(decode_int(c.bytes), c.value);
  }
}

TEST(Encoding, DoubleExamples) {
  struct Case {
    double value;
    Bytes bytes;
  } cases[] = {
      {0.0, {0x00}},
      {1.0, {0x01, 0x01, 0x01, 0x01}},
      {0.5, {0x01, 0x80, 0x00}},
      {-2.0, {0x81, 0x02, 0x01, 0x01}},
      {256.0, {0x01, 0x01, 0x01, 0x02}},
      {19.0, {0x01, 0x13, 0x01, 0x01}},
      {86400.0, {0x03, 0x01, 0x51, 0x80, 0x01, 0x03}},
      {0.1, {0x07, 0x19, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A, 0x00}},
      {std::ldexp(1.0, -1074), {0x01, 0x40, 0x81, 0x86}},
      {std::numeric_limits<double>::max(),
       {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x01, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode_double(c.value), c.bytes);
    // Bits are compared rather than values so that a decoded -0.0, or a last-bit rounding
    // difference, still fails.
    EXPECT_EQ(bits(decode_double(c.bytes)), bits(c.value));
  }
}

TEST(Encoding, NegativeZeroReadsAsPositiveZero) {
  // Negative zero loses its sign: it encodes to the same single byte as 0.0, so decoding gives
  // +0.0.
  EXPECT_EQ(encode_double(-0.0), Bytes{0x00});
  EXPECT_EQ(bits(decode_double({0x00})), bits(0.0));
}

// A fixed seed keeps failures reproducible. Random 64-bit patterns cover subnormals and extreme
// exponents.
TEST(Encoding, RandomFiniteDoublesSurviveBitForBit) {
  std::mt19937_64 rng(1980);
  int tried = 0;
  // Only accepted draws count toward the 200000, so the loop runs until that many finite, nonzero
  // doubles have been tried.
  while (tried < 200000) {
    uint64_t u = rng();
    double d;
    std::memcpy(&d, &u, sizeof d);
    // Infinities, NaNs and both zeros are skipped; d == 0.0 is also true for -0.0. None of these
    // can round-trip bit for bit.
    if (!std::isfinite(d) || d == 0.0) continue;
    ++tried;
    Bytes b = encode_double(d);
    // Eleven bytes is the largest encoding this test allows for any finite double.
    ASSERT_LE(b.size(), 11u);
    ASSERT_EQ(bits(decode_double(b)), u) << std::hexfloat << d;
  }
}

TEST(Encoding, RandomIntegersSurvive) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // The cast maps the upper half of the unsigned range onto negative ints, so both signs are
    // exercised.
    int v = static_cast<int>(rng());
    ASSERT_EQ(decode_int(encode_int(v)), v);
  }
}

TEST(Encoding, NonFiniteDoublesWriteOneZeroByte) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    // The 0x5A fill acts as a sentinel. Any byte after the first that changes means the encoder
    // wrote more than it reported.
    char buf[11 + 8];
    std::memset(buf, 0x5A, sizeof buf);
    int n = 0;
    pio_encode_double(&d, buf, &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0x5A) << "wrote past the encoding";
  }
}

TEST(Encoding, CountsBeyondTheEncodersDecodeAsZero) {
  // Each of these leading bytes is one the encoders never emit, including a negative sign with no
  // magnitude bytes. The decoder must return zero for them instead of reading more.
  EXPECT_EQ(decode_int({0x80}), 0);
  EXPECT_EQ(decode_int({0x05, 1, 2, 3, 4, 5}), 0);
  EXPECT_EQ(decode_int({0xFF}), 0);
  EXPECT_EQ(decode_double({0x10}), 0.0);  // 16 mantissa bytes: beyond the table
  EXPECT_EQ(decode_double({0x7F}), 0.0);
  EXPECT_EQ(decode_double({0x01, 0x80, 0x05, 1, 1, 1, 1, 1}), 0.0);  // 5-byte exponent
}

TEST(Encoding, HugeExponentsEndQuickly) {
  // Exponent 2^31-1 and -2^31: a naive scaling loop would run for billions
  // of steps.
  EXPECT_TRUE(std::isinf(decode_double({0x01, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0x7F})));
  // The most negative exponent must underflow to zero just as quickly as the largest one overflows
  // to infinity.
  EXPECT_EQ(decode_double({0x01, 0x80, 0x84, 0x00, 0x00, 0x00, 0x80}), 0.0);
}

// TearDown closes whatever file is current, so a test that stops at a failed assertion leaves
// nothing open for the next one.
class RecordFile : public ::testing::Test {
 protected:
  void TearDown() override {
    pio_close();
  }
  // TempDir supplies the paths used by each test.
  TempDir dir;
};

TEST_F(RecordFile, PlainFileBytesAndReadBack) {
  std::string path = dir.path("plain.pio");
  int status = -1;
  // &path[0] is used because the API takes a mutable char pointer. A zero status means the open
  // succeeded.
  ASSERT_NE(pio_open(&path[0], PIO_WRITE, 0, &status), nullptr);
  EXPECT_EQ(status, 0);
  for (int v : {0, 1, -1}) pio_i4(&v);
  pio_close();
  // Without a lookup table, the file is the three-byte text "pio" followed directly by the
  // encodings.
  EXPECT_EQ(read_bytes(path), (Bytes{'p', 'i', 'o', 0x00, 0x01, 0x01, 0x81, 0x01}));

  ASSERT_NE(pio_open(&path[0], PIO_READ, 0, &status), nullptr);
  // The values start at 9 so a transfer that did nothing would show up.
  int a = 9, b = 9, c = 9;
  pio_i4(&a);
  pio_i4(&b);
  pio_i4(&c);
  EXPECT_EQ(pio_failed(), 0);
  pio_close();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, -1);
}

TEST_F(RecordFile, EveryTransferRoundTrips) {
  std::string path = dir.path("all.pio");
  int status = 0;
  // The count of six includes the terminating NUL, so text2 reads back as a complete C string.
  char text[6] = "hello";
  char i1 = -7, l1 = 1;
  short i2 = -1234;
  int i4 = 123456789, l4 = 5;
  float r4 = 3.25f;
  double r8 = -6.02214076e23;
  int six = 6;
  ASSERT_NE(pio_open(&path[0], PIO_WRITE, 0, &status), nullptr);
  pio_c(text, &six);
  pio_i1(&i1);
  pio_l1(&l1);
  pio_i2(&i2);
  pio_i4(&i4);
  pio_l4(&l4);
  pio_r4(&r4);
  pio_r8(&r8);
  pio_close_status(&status);
  EXPECT_EQ(status, 0);
  // When writing, the logical transfer also rewrites the caller's variable.
  EXPECT_EQ(l4, 1) << "writing normalises the logical to 1";

  char text2[6] = {};
  char i1b = 0, l1b = 0;
  short i2b = 0;
  int i4b = 0, l4b = 0;
  float r4b = 0;
  double r8b = 0;
  ASSERT_NE(pio_open(&path[0], PIO_READ, 0, &status), nullptr);
  pio_c(text2, &six);
  pio_i1(&i1b);
  pio_l1(&l1b);
  pio_i2(&i2b);
  pio_i4(&i4b);
  pio_l4(&l4b);
  pio_r4(&r4b);
  pio_r8(&r8b);
  EXPECT_EQ(pio_failed(), 0);
  pio_close();
  EXPECT_STREQ(text2, "hello");
  EXPECT_EQ(i1b, -7);
  EXPECT_EQ(l1b, 1);
  EXPECT_EQ(i2b, -1234);
  EXPECT_EQ(i4b, 123456789);
  EXPECT_EQ(l4b, 1);
  EXPECT_EQ(r4b, 3.25f);
  EXPECT_EQ(r8b, r8);
}

TEST_F(RecordFile, L4WritesOneByteAndNormalises) {
  std::string path = dir.path("l4.pio");
  int status = 0;
  ASSERT_NE(pio_open(&path[0], PIO_WRITE, 0, &status), nullptr);
  int v = 5;
  pio_l4(&v);
  pio_close();
  EXPECT_EQ(v, 1);
  EXPECT_EQ(read_bytes(path), (Bytes{'p', 'i', 'o', 0x01}));
}

// The first three bytes are skipped without being checked, so any prefix is accepted.
TEST_F(RecordFile, HeaderIsNotCheckedOnRead) {
  std::string path = dir.path("other.bin");
  write_bytes(path, {'x', 'y', 'z', 0x01, 0x05});
  int status = -1;
  ASSERT_NE(pio_open(&path[0], PIO_READ, 0, &status), nullptr);
  EXPECT_EQ(status, 0);
  int v = 0;
  pio_i4(&v);
  EXPECT_EQ(v, 5);
}

// These cases show the status codes: 1 when the file cannot be opened or the mode is not one of
// the known modes, and 2 when the file is shorter than the three-byte header.
TEST_F(RecordFile, OpenFailures) {
  std::string missing = dir.path("missing.pio");
  std::string tiny = dir.path("tiny.pio");
  std::string nodir = dir.path("no/such/dir.pio");
  write_bytes(tiny, {'p', 'i'});
  struct Case {
    const char* name;
    std::string path;
    int mode;
    int status;
  } cases[] = {
      {"missing for reading", missing, PIO_READ, 1},
      {"missing for update", missing, PIO_UPDATE, 1},
      {"two-byte file", tiny, PIO_READ, 2},
      {"directory missing", nodir, PIO_WRITE, 1},
      {"unknown mode", tiny, 7, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    EXPECT_EQ(pio_open(&c.path[0], c.mode, 0, &status), nullptr);
    EXPECT_EQ(status, c.status);
    // A failed open must leave no file current.
    EXPECT_EQ(pio_failed(), 1) << "no file may be current after a failed open";
  }
}

// A third argument of 1 turns on the lookup table. The file then begins with a 39-byte reserved
// text instead of "pio". Each record value here takes two bytes, so the values sit at offsets 39,
// 41 and 43, and the table starts at 45.
TEST_F(RecordFile, LookupTableFindsRecordsLastMarkWins) {
  std::string path = dir.path("lookup.pio");
  int status = 0;
  ASSERT_NE(pio_open(&path[0], PIO_WRITE, 1, &status), nullptr);
  int v;
  pio_record(7);
  v = 70;
  pio_i4(&v);
  pio_record(9);
  v = 90;
  pio_i4(&v);
  pio_record(7);
  v = 71;
  pio_i4(&v);
  pio_close_status(&status);
  ASSERT_EQ(status, 0);

  Bytes b = read_bytes(path);
  ASSERT_GT(b.size(), 39u);
  // Data starts at 39; the table follows the three 2-byte values.
  EXPECT_EQ(b[0], 0x01);
  // The table offset 45 is encoded as {0x01, 45} and overwrites the first two bytes of the
  // reserved text.
  EXPECT_EQ(b[1], 45);
  EXPECT_EQ(std::string(b.begin() + 2, b.begin() + 39),
            std::string("Reserved Space for Lookup Table Pointer").substr(2));
  // The table holds (offset, key) pairs in the order they were marked: (39,7), (41,9), (43,7). Two
  // zero bytes end the table.
  EXPECT_EQ(Bytes(b.begin() + 45, b.end()),
            (Bytes{0x01, 39, 0x01, 7, 0x01, 41, 0x01, 9, 0x01, 43, 0x01, 7, 0x00, 0x00}));

  ASSERT_NE(pio_open(&path[0], PIO_READ, 1, &status), nullptr);
  pio_record(9);
  pio_i4(&v);
  EXPECT_EQ(v, 90);
  pio_record(7);
  pio_i4(&v);
  // Key 7 was marked twice, and its later offset, 43, is the one used.
  EXPECT_EQ(v, 71);
  pio_record(8);  // unknown key: position unchanged, reads the next value
  pio_i4(&v);
  // After the value at 43 is read, the position is 45. The unknown key leaves it there, so the
  // next read returns the table's first offset.
  EXPECT_EQ(v, 39) << "after the last record comes the table's first offset";
}

TEST_F(RecordFile, TableOffsetOverwritesReservedText) {
  std::string path = dir.path("big.pio");
  int status = 0;
  ASSERT_NE(pio_open(&path[0], PIO_WRITE, 1, &status), nullptr);
  // 961 bytes of filler push the table to offset 1000 (0x03E8). That offset encodes as {0x02,
  // 0xE8, 0x03} and overwrites three bytes of the reserved text.
  std::vector<char> filler(1000 - 39, 'f');
  int n = static_cast<int>(filler.size());
  pio_c(filler.data(), &n);
  pio_close();
  Bytes b = read_bytes(path);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0x02, 0xE8, 0x03}));
  EXPECT_EQ(std::string(b.begin() + 3, b.begin() + 39), "erved Space for Lookup Table Pointer");
  // With no records marked, the table is only its two-byte terminator.
  EXPECT_EQ(Bytes(b.begin() + 1000, b.end()), (Bytes{0x00, 0x00}));
}

TEST_F(RecordFile, ReadsPastTheEndGiveZerosAndMarkFailure) {
  std::string path = dir.path("short.pio");
  // An integer announcing 4 bytes with only 1 present, then nothing.
  write_bytes(path, {'p', 'i', 'o', 0x04, 0x11});
  int status = 0;
  ASSERT_NE(pio_open(&path[0], PIO_READ, 0, &status), nullptr);
  int v = -1;
  pio_i4(&v);
  // The single byte present is the low byte, and the three missing ones count as zero.
  EXPECT_EQ(v, 0x11) << "missing bytes read as zero, not stale stack bytes";
  EXPECT_EQ(pio_failed(), 1);
  double d = -1.0;
  pio_r8(&d);
  // Once the failure flag is set, later reads yield zeros. Close then reports status 6.
  EXPECT_EQ(d, 0.0);
  char buf[4] = {'s', 't', 'a', 'l'};
  int four = 4;
  pio_c(buf, &four);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0, 0, 0, 0}));
  pio_close_status(&status);
  EXPECT_EQ(status, 6);
}

TEST_F(RecordFile, OversizedCountsReadAsZeroAndFail) {
  std::string path = dir.path("junk.pio");
  // A count byte of 0x7F is far larger than any integer encoding. Later, 0x20 does the same for a
  // double.
  write_bytes(path, {'p', 'i', 'o', 0x7F, 1, 2, 3});
  int status = 0;
  ASSERT_NE(pio_open(&path[0], PIO_READ, 0, &status), nullptr);
  int v = -1;
  pio_i4(&v);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(pio_failed(), 1);
  pio_close();

  write_bytes(path, {'p', 'i', 'o', 0x20, 1, 2, 3});
  ASSERT_NE(pio_open(&path[0], PIO_READ, 0, &status), nullptr);
  double d = -1;
  pio_r8(&d);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(pio_failed(), 1);
}

TEST_F(RecordFile, TransfersWithoutCurrentFileDoNothing) {
  // Closing again here leaves no current file. Transfers then zero their outputs, and the failure
  // is reported at close.
  pio_close();
  int v = 42;
  pio_i4(&v);
  EXPECT_EQ(v, 0);
  double d = 4.2;
  pio_r8(&d);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(pio_failed(), 1);
  int status = 0;
  pio_close_status(&status);
  EXPECT_EQ(status, 6);
}

TEST_F(RecordFile, NonFiniteWriteIsReportedAtClose) {
  std::string path = dir.path("nan.pio");
  int status = 0;
  ASSERT_NE(pio_open(&path[0], PIO_WRITE, 0, &status), nullptr);
  // A NaN is written as one zero byte, as shown earlier. The failure still surfaces as status 6
  // when the file is closed.
  double d = std::nan("");
  pio_r8(&d);
  pio_close_status(&status);
  EXPECT_EQ(status, 6);
}

TEST_F(RecordFile, WriteErrorIsReportedAtClose) {
  // /dev/full accepts the open and fails every flush.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  char path[] = "/dev/full";
  int status = 0;
  ASSERT_NE(pio_open(path, PIO_WRITE, 0, &status), nullptr);
  int v = 1;
  pio_i4(&v);
  pio_close_status(&status);
  EXPECT_EQ(status, 6);
}

TEST_F(RecordFile, SeveralOpenFilesAndSetFile) {
  std::string a = dir.path("a.pio"), b = dir.path("b.pio");
  int status = 0;
  // Each open makes the new file current, so the first write below goes to b.
  pio_file* fa = pio_open(&a[0], PIO_WRITE, 0, &status);
  pio_file* fb = pio_open(&b[0], PIO_WRITE, 0, &status);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  int v = 1;
  pio_i4(&v);  // to b
  pio_set_file(fa);
  v = 2;
  pio_i4(&v);
  // pio_close closes only the current file, and afterwards no file is current.
  pio_close();  // closes a
  pio_set_file(fa);  // no longer open: ignored
  EXPECT_EQ(pio_failed(), 1);
  pio_set_file(fb);
  pio_close();
  EXPECT_EQ(read_bytes(a), (Bytes{'p', 'i', 'o', 0x01, 0x02}));
  EXPECT_EQ(read_bytes(b), (Bytes{'p', 'i', 'o', 0x01, 0x01}));
}

TEST_F(RecordFile, UpdateModeRewritesHeaderAndModeSwitches) {
  std::string path = dir.path("upd.pio");
  write_bytes(path, {'x', 'x', 'x', 0x01, 0x05});
  int status = 0;
  // In update mode an existing file can be read after its header, and the header is rewritten to
  // "pio".
  ASSERT_NE(pio_open(&path[0], PIO_UPDATE, 0, &status), nullptr);
  int v = 0;
  pio_i4(&v);  // update mode reads
  EXPECT_EQ(v, 5);
  // Rewinding goes back to byte 0, so reading three bytes returns the rewritten header.
  pio_rewind();
  pio_set_mode(PIO_READ);
  char h[3];
  int three = 3;
  pio_c(h, &three);
  EXPECT_EQ(std::string(h, 3), "pio");
  pio_close();
}

TEST_F(RecordFile, DeleteAndRename) {
  std::string a = dir.path("a"), b = dir.path("b");
  write_bytes(a, {1});
  int status = -1;
  pio_rename_file(&a[0], &b[0], &status);
  EXPECT_EQ(status, 0);
  pio_rename_file(&a[0], &b[0], &status);
  // Renaming a file that is missing gives status 5.
  EXPECT_EQ(status, 5);
  pio_delete_file(&b[0], &status);
  EXPECT_EQ(status, 0);
  pio_delete_file(&b[0], &status);
  // Deleting a file that is missing gives status 4.
  EXPECT_EQ(status, 4);
}

}  // namespace
