// Polynomial files as older writers left them: degree-0 (constant) nodes
// between ordinary ones, and the damaged forms of such files; and doubles
// of every magnitude read back bit for bit by the chunked reader, and
// encodings of every shape the format allows (up to 15 mantissa bytes,
// exponents of 0 to 4 bytes, negative zero exponents) read as the record
// file package's own decoder reads them, on the wide (AVX-512) path where
// the CPU has one and on the portable path.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pio/pio_pkg.h"
#include "polynomial/file/wide_decode.h"
#include "polynomial/mt_cheby.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header of target "LEG", text "T", span 0..180, written out byte by byte.
const Bytes kHeader = {0x70, 0x69, 0x6F, 0x01, 0x15, 'M', 'T', '_', 'C', 'H', 'E', 'B', 'Y', '_',
                       'F', 'I', 'L', 'E', '_', 'V', 'E', 'R', '_', '0', '1', 0x00,
                       0x01, 0x02, 'T', 0x00, 0x01, 0x04, 'L', 'E', 'G', 0x00, 0x00, 0x01, 0xB4};
// Degree 1, x = (2.0, 1.0), y = (0, 0), z = (-0.5, 0.25); the times go between.
const Bytes kDegreeOne = {0x01, 0x01};
const Bytes kLinearCoefficients = {0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00,
                                   0x81, 0x80, 0x00, 0x01, 0x40, 0x00};
// Degree 0 from 60 to 120: x 2.0, y 1.0, z -0.5.
const Bytes kConstantNode = {0x00, 0x01, 0x3C, 0x01, 0x78, 0x01, 0x02, 0x01, 0x01,
                             0x01, 0x01, 0x01, 0x01, 0x81, 0x80, 0x00};
const Bytes kTerminator = {0x00};

Bytes legacy_file() {
  return cat({kHeader, kDegreeOne, {0x00, 0x01, 0x3C}, kLinearCoefficients, kConstantNode,
              kDegreeOne, {0x01, 0x78, 0x01, 0xB4}, kLinearCoefficients, kTerminator});
}

// The decoding paths this machine can take: the wide one when the CPU has
// it, and always the portable one.
std::vector<bool> portable_choices() {
  std::vector<bool> choices = {true};
  cheby_file::use_portable_decoding(false);
  if (cheby_file::wide_decoder_for_this_cpu() != nullptr) choices.insert(choices.begin(), false);
  return choices;
}

// Makes the reader take the portable path while in scope, when asked to.
class decoding_path {
 public:
  explicit decoding_path(bool portable) { cheby_file::use_portable_decoding(portable); }
  ~decoding_path() { cheby_file::use_portable_decoding(false); }
};

// Reads the file at path into *list without registering it; the code of
// the read. The stored names and span are not looked at.
cheby_error read_list(const std::string& path, cheby_node** list) {
  char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
  int start = 0, end = 0;
  *list = nullptr;
  return mt_cheby::file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start, &end,
                        list);
}

TEST(PolyFileLegacy, DegreeZeroNodeInTheMiddleIsReadAndReadingGoesOn) {
  TempDir dir;
  const std::string path = dir.path("legacy.poly");
  write_bytes(path, legacy_file());
  mt_cheby store;
  char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
  int start = -1, end = -1;
  cheby_node* list = nullptr;
  ASSERT_EQ(store.file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start, &end,
                       &list),
            CHEBY_OK);
  EXPECT_STREQ(target, "LEG");
  EXPECT_EQ(end, 180);
  std::vector<std::vector<int>> nodes;
  for (cheby_node* n = list; n != nullptr; n = n->next) {
    nodes.push_back({n->degree, n->start_time, n->end_time});
  }
  EXPECT_EQ(nodes, (std::vector<std::vector<int>>{{1, 0, 60}, {0, 60, 120}, {1, 120, 180}}));
  ASSERT_NE(list->next, nullptr);
  const cheby_node* constant = list->next;
  EXPECT_EQ(constant->coef[0][0], 2.0);
  EXPECT_EQ(constant->coef[1][0], 1.0);
  EXPECT_EQ(constant->coef[2][0], -0.5);
  EXPECT_EQ(constant->coef[0][1], 0.0);
  store.free(&list);

  // Registered, the constant node answers between its neighbours.
  ASSERT_EQ(store.file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start, &end),
            CHEBY_OK);
  double s[6];
  ASSERT_EQ(store.eval(target, CHEBY_POS_VEL, 90.0, s), CHEBY_OK);
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], 0.5);
  EXPECT_EQ(s[2], -0.25);
  EXPECT_EQ(s[3], 0.0);
  ASSERT_EQ(store.eval(target, CHEBY_POS, 180.0, s), CHEBY_OK);
  EXPECT_EQ(s[0], 2.0 / 2 + 1.0);
}

TEST(PolyFileLegacy, DamagedConstantNodesAreReadErrors) {
  TempDir dir;
  const std::string path = dir.path("damaged.poly");
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"constant node cut short", cat({kHeader, {0x00, 0x01, 0x3C, 0x01, 0x78, 0x01, 0x02}})},
      {"constant node without coefficients", cat({kHeader, {0x00, 0x01, 0x3C, 0x01, 0x78}})},
      {"constant node ending where it starts",
       cat({kHeader, {0x00, 0x01, 0x3C, 0x01, 0x3C, 0x00, 0x00, 0x00}, kTerminator})},
      {"zeros behind the terminator", cat({kHeader, Bytes(41, 0x00)})},
      {"constant node and no terminator", cat({kHeader, kConstantNode})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    cheby_node* list = nullptr;
    EXPECT_EQ(read_list(path, &list), CHEBY_READ_ERROR);
    EXPECT_EQ(list, nullptr);
  }
  // The same header with a plain terminator is an empty file, not an error.
  write_bytes(path, cat({kHeader, kTerminator}));
  cheby_node* list = nullptr;
  EXPECT_EQ(read_list(path, &list), CHEBY_OK);
  EXPECT_EQ(list, nullptr);
}

TEST(PolyFileRead, DoublesOfEveryMagnitudeReadBackBitForBit) {
  std::mt19937_64 rng(3);
  std::vector<double> values = {1.0, -1.0, 0.5, 255.0 / 256.0, 1.0 / 3.0, -2.0 / 3.0,
                                std::nextafter(1.0, 2.0), 1e-310, -4.9e-324, 1.7976931348623157e308,
                                2.2250738585072014e-308, 1e300, -1e-300};
  while (values.size() < 26 * 3 * 400) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d) && d != 0.0) values.push_back(d);
    // Short mantissas too: values with few significant bytes.
    values.push_back(std::ldexp(static_cast<double>(rng() >> (rng() % 64)), static_cast<int>(rng() % 200) - 100));
  }
  cheby_node* head = nullptr;
  size_t used = 0;
  for (int i = 0; i < 400; ++i) {
    cheby_node* n = new cheby_node();
    n->start_time = i;
    n->end_time = i + 1;
    n->degree = 25;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= 25; ++k) n->coef[a][k] = values[used++ % values.size()];
    }
    n->next = head;
    head = n;
  }
  TempDir dir;
  const std::string path = dir.path("doubles.poly");
  char target[CHEBY_TARGET_NAME_LEN + 1] = "BITS", text[CHEBY_TEXT_LEN + 1] = "";
  int start = 0, end = 400;
  ASSERT_EQ(mt_cheby::file(CHEBY_WRITE, const_cast<char*>(path.c_str()), target, text, &start,
                           &end, &head),
            CHEBY_OK);
  cheby_node* back = nullptr;
  ASSERT_EQ(mt_cheby::file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start,
                           &end, &back),
            CHEBY_OK);
  int compared = 0;
  for (cheby_node *a = head, *b = back; a != nullptr; a = a->next, b = b->next) {
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k <= 25; ++k) {
        ASSERT_EQ(std::memcmp(&a->coef[i][k], &b->coef[i][k], sizeof(double)), 0)
            << a->coef[i][k] << " read back as " << b->coef[i][k];
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 400 * 78);
  mt_cheby::free(&head);
  mt_cheby::free(&back);
}

// One encoded double of a random shape: m mantissa bytes (0..15), then an
// exponent of 0..4 bytes with either sign.
Bytes random_encoding(std::mt19937_64& rng) {
  Bytes b;
  const int m = static_cast<int>(rng() % 16);
  b.push_back(static_cast<uint8_t>(m | (rng() % 2 ? 0x80 : 0)));
  if (m == 0) return b;
  for (int i = 0; i < m; ++i) b.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? 255 : rng()));
  // Now and then four magnitude bytes of 2^31 or more, which 32-bit
  // arithmetic wraps to a small exponent of the other sign.
  if (rng() % 16 == 0) {
    b.push_back(static_cast<uint8_t>(4 | (rng() % 2 ? 0x80 : 0)));
    b.insert(b.end(), {static_cast<uint8_t>(0xC0 | rng()), 0xFF, 0xFF, 0xFF});
    return b;
  }
  // Mostly small, often near the ends of the finite range, sometimes far
  // past them (negative ones then read as zero, positive ones are redrawn).
  const uint64_t kind = rng() % 8;
  int exponent = static_cast<int>(kind == 0 ? rng() % 70000 : kind < 3 ? rng() % 20 + 120 : rng() % 40);
  const bool negative = rng() % 2 == 0;
  if (exponent == 0 && rng() % 2 == 0) {
    b.push_back(negative ? 0x80 : 0x00);  // no magnitude bytes at all
    return b;
  }
  int count = 1 + static_cast<int>(rng() % 4);  // padded with zeros
  while (count < 4 && exponent >> (8 * count) != 0) ++count;
  b.push_back(static_cast<uint8_t>(count | (negative ? 0x80 : 0)));
  for (int i = 0; i < count; ++i) {
    b.push_back(static_cast<uint8_t>(exponent & 0xFF));
    exponent >>= 8;
  }
  return b;
}

TEST(PolyFileRead, EveryEncodingShapeReadsAsTheRecordFileDecoderReadsIt) {
  std::mt19937_64 rng(11);
  TempDir dir;
  const std::string path = dir.path("shapes.poly");
  Bytes file = kHeader;
  std::vector<double> expected;
  const int kNodes = 500;
  // Every degree in turn, so that rows end at every place in a group of
  // eight values.
  auto degree_of = [](int i) { return 1 + i % CHEBY_MAX_DEG; };
  for (int i = 0; i < kNodes; ++i) {
    // From 60 i to 60 i + 60.
    for (int v : {degree_of(i), 60 * i, 60 * i + 60}) {
      char enc[5];
      int length = 0;
      pio_encode_int(&v, enc, &length);
      file.insert(file.end(), enc, enc + length);
    }
    for (int k = 0; k < 3 * (degree_of(i) + 1); ++k) {
      Bytes enc;
      double value = 0.0;
      do {
        enc = random_encoding(rng);
        enc.resize(enc.size() + 8, 0);  // room for the decoder's reads
        pio_decode_double(&value, reinterpret_cast<char*>(enc.data()));
        enc.resize(enc.size() - 8);
      } while (!std::isfinite(value));
      expected.push_back(value);
      file.insert(file.end(), enc.begin(), enc.end());
    }
  }
  file.insert(file.end(), kTerminator.begin(), kTerminator.end());
  write_bytes(path, file);

  for (bool portable : portable_choices()) {
    SCOPED_TRACE(portable ? "portable path" : "wide path");
    decoding_path path_taken(portable);
    cheby_node* list = nullptr;
    ASSERT_EQ(read_list(path, &list), CHEBY_OK);
    size_t at = 0;
    int nodes = 0;
    for (const cheby_node* n = list; n != nullptr; n = n->next, ++nodes) {
      ASSERT_EQ(n->degree, degree_of(nodes));
      for (int a = 0; a < 3; ++a) {
        for (int k = 0; k <= n->degree; ++k, ++at) {
          ASSERT_LT(at, expected.size());
          ASSERT_EQ(std::memcmp(&n->coef[a][k], &expected[at], sizeof(double)), 0)
              << "value " << at << ": " << n->coef[a][k] << " instead of " << expected[at];
        }
        for (int k = n->degree + 1; k <= CHEBY_MAX_DEG; ++k) ASSERT_EQ(n->coef[a][k], 0.0);
      }
    }
    EXPECT_EQ(nodes, kNodes);
    EXPECT_EQ(at, expected.size());
    mt_cheby::free(&list);
  }
}

// A file of count degree-15 nodes of varied coefficients, as written.
Bytes written_file(const TempDir& dir, int count) {
  cheby_node* head = nullptr;
  for (int i = count - 1; i >= 0; --i) {
    cheby_node* n = new cheby_node();
    n->start_time = 60 * i;
    n->end_time = 60 * i + 60;
    n->degree = 15;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= 15; ++k) n->coef[a][k] = std::ldexp(std::sin(i + 3.0 * a + k), -4 * k);
    }
    n->next = head;
    head = n;
  }
  const std::string path = dir.path("written.poly");
  char target[CHEBY_TARGET_NAME_LEN + 1] = "WIDE", text[CHEBY_TEXT_LEN + 1] = "";
  int start = 0, end = 60 * count;
  EXPECT_EQ(mt_cheby::file(CHEBY_WRITE, const_cast<char*>(path.c_str()), target, text, &start,
                           &end, &head),
            CHEBY_OK);
  mt_cheby::free(&head);
  return read_bytes(path);
}

// Offset of coefficient k of axis a of node i in a file of written_file.
size_t coefficient_offset(const Bytes& file, int node, int axis, int k) {
  // Behind "pio": three strings (lengths below 128 take 01 nn) and the
  // span's two integers.
  size_t at = 3;
  for (int s = 0; s < 3; ++s) {
    at += 2 + file[at + 1];
  }
  for (int s = 0; s < 2; ++s) at += 1 + (file[at] & 0x7F);
  auto skip_int = [&] { at += 1 + (file[at] & 0x7F); };
  auto skip_double = [&] {
    const size_t m = file[at] & 0x7F;
    if (m == 0) {
      at += 1;
      return;
    }
    at += 1 + m;
    skip_int();
  };
  for (int i = 0;; ++i) {
    for (int s = 0; s < 3; ++s) skip_int();
    for (int a = 0; a < 3; ++a) {
      for (int c = 0; c <= 15; ++c) {
        if (i == node && a == axis && c == k) return at;
        skip_double();
      }
    }
  }
}

TEST(PolyFileRead, MalformedValueDeepInALargeFileIsReadErrorOnEveryPath) {
  TempDir dir;
  const Bytes good = written_file(dir, 300);
  const size_t at = coefficient_offset(good, 200, 1, 7);
  const size_t length = 1 + (good[at] & 0x7F) + 1 + (good[at + 1 + (good[at] & 0x7F)] & 0x7F);
  auto replaced = [&](Bytes value) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(at));
    b.insert(b.end(), value.begin(), value.end());
    b.insert(b.end(), good.begin() + static_cast<long>(at + length), good.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"infinite value", replaced({0x01, 0x80, 0x01, 0x96})},
      {"infinite value of a scale in range", replaced({0x02, 0x80, 0x01, 0x01, 0x81})},
      {"sixteen mantissa bytes", replaced(cat({{0x10}, Bytes(16, 0x55), {0x00}}))},
      {"five exponent bytes", replaced({0x01, 0x80, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00})},
      {"cut inside the value", Bytes(good.begin(), good.begin() + static_cast<long>(at + 3))},
      {"cut after the value", Bytes(good.begin(), good.begin() + static_cast<long>(at + length))},
  };
  const std::string path = dir.path("damaged.poly");
  for (bool portable : portable_choices()) {
    SCOPED_TRACE(portable ? "portable path" : "wide path");
    decoding_path path_taken(portable);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      write_bytes(path, c.bytes);
      cheby_node* list = nullptr;
      EXPECT_EQ(read_list(path, &list), CHEBY_READ_ERROR);
      EXPECT_EQ(list, nullptr);
    }
    // The same file undamaged reads, and an uncommon but valid form of the
    // same value (a zero exponent stored as 80: "minus zero") reads as
    // the value itself.
    for (const Bytes& b : {good, replaced(Bytes{0x01, 0x80, 0x80})}) {
      write_bytes(path, b);
      cheby_node* list = nullptr;
      ASSERT_EQ(read_list(path, &list), CHEBY_OK);
      int nodes = 0;
      for (const cheby_node* n = list; n != nullptr; n = n->next) ++nodes;
      EXPECT_EQ(nodes, 300);
      mt_cheby::free(&list);
    }
  }
}

TEST(PolyFileRead, WideStepTablesAreTheOneByOneTables) {
  const cheby_file::wide_decoder* wide = cheby_file::wide_decoder_for_this_cpu();
  if (wide == nullptr) GTEST_SKIP() << "no wide decoder on this CPU";
  std::mt19937_64 rng(5);
  const size_t n = 5000;
  const size_t size = n + cheby_file::kWideSlack;
  Bytes bytes(size);
  for (int round = 0; round < 20; ++round) {
    // Random bytes, and bytes drawn from the values of real encodings.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(round % 2 == 0 ? rng() : rng() % 10);
    Bytes one(size, 0), two(size, 0), one_ref(size, 0), two_ref(size, 0);
    wide->step_tables(bytes.data(), n, one.data(), two.data());
    cheby_file::step_tables_portable(bytes.data(), n, one_ref.data(), two_ref.data());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(one[i], one_ref[i]) << "one-value step at " << i;
      ASSERT_EQ(two[i], two_ref[i]) << "two-value step at " << i;
      ASSERT_GE(one[i], 1);
      ASSERT_LE(one[i], cheby_file::kLongestStep);
    }
  }
}

}  // namespace
