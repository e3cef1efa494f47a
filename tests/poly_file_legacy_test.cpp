// Polynomial files as older writers left them: degree-0 (constant) nodes
// between ordinary ones, and the damaged forms of such files; and doubles
// of every magnitude read back bit for bit by the chunked reader, and
// encodings of every shape the format allows (up to 15 mantissa bytes,
// exponents of 0 to 4 bytes, negative zero exponents) read as the record
// file package's own decoder reads them.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pio/pio_pkg.h"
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
  mt_cheby store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
    int start = 0, end = 0;
    cheby_node* list = nullptr;
    EXPECT_EQ(store.file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start, &end,
                         &list),
              CHEBY_READ_ERROR);
    EXPECT_EQ(list, nullptr);
  }
  // The same header with a plain terminator is an empty file, not an error.
  write_bytes(path, cat({kHeader, kTerminator}));
  char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
  int start = 0, end = 0;
  cheby_node* list = nullptr;
  EXPECT_EQ(store.file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start, &end,
                       &list),
            CHEBY_OK);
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
  const int kNodes = 300;
  for (int i = 0; i < kNodes; ++i) {
    // Degree 25, from 60 i to 60 i + 60.
    for (int v : {25, 60 * i, 60 * i + 60}) {
      char enc[5];
      int length = 0;
      pio_encode_int(&v, enc, &length);
      file.insert(file.end(), enc, enc + length);
    }
    for (int k = 0; k < 78; ++k) {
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

  char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
  int start = 0, end = 0;
  cheby_node* list = nullptr;
  ASSERT_EQ(mt_cheby::file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start,
                           &end, &list),
            CHEBY_OK);
  size_t at = 0;
  int nodes = 0;
  for (const cheby_node* n = list; n != nullptr; n = n->next, ++nodes) {
    ASSERT_EQ(n->degree, 25);
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= 25; ++k, ++at) {
        ASSERT_LT(at, expected.size());
        ASSERT_EQ(std::memcmp(&n->coef[a][k], &expected[at], sizeof(double)), 0)
            << "value " << at << ": " << n->coef[a][k] << " instead of " << expected[at];
      }
    }
  }
  EXPECT_EQ(nodes, kNodes);
  EXPECT_EQ(at, expected.size());
  mt_cheby::free(&list);
}

}  // namespace
