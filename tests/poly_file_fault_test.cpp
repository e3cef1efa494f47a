// Damaged polynomial files: every single-bit flip of a small valid file, and
// files with bytes beyond their terminator. A damaged file either still
// reads as a polynomial file whose nodes can be evaluated, or is refused
// with CHEBY_READ_ERROR and registers nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

size_t registry_size() {
  size_t n = 0;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) ++n;
  return n;
}

// A valid file of two nodes (degrees 3 and 5) with coefficients of several
// magnitudes and signs, so that flips land in heads, mantissas and
// exponents of the encodings alike.
Bytes small_valid_file(const TempDir& dir) {
  cheby_node* second = new cheby_node{};
  second->start_time = 3600;
  second->end_time = 7200;
  second->degree = 5;
  cheby_node* first = new cheby_node{};
  first->start_time = 0;
  first->end_time = 3600;
  first->degree = 3;
  first->next = second;
  for (cheby_node* n = first; n != nullptr; n = n->next) {
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= n->degree; ++k) {
        n->coef[a][k] = (a % 2 ? -1 : 1) * std::ldexp(1.0 + 0.1 * k, 20 - 9 * k) + 0.25 * a;
      }
    }
  }
  mt_cheby store;
  std::string path = dir.path("valid.poly");
  char target[] = "FLIP";
  char text[] = "bit flips";
  int start = 0;
  int end = 7200;
  EXPECT_EQ(store.file(CHEBY_WRITE, &path[0], target, text, &start, &end, &first), CHEBY_OK);
  store.free(&first);
  return read_bytes(path);
}

// The registry's newest entry holds nodes that evaluation can use: degrees
// in range, finite coefficients, zeros above the degree. Returns an
// explanation of the first fault, or an empty string.
std::string newest_entry_fault() {
  cheby_list* entry = mt_cheby::cheby_head;
  if (entry == nullptr) return "nothing registered";
  for (cheby_node* n = entry->head; n != nullptr; n = n->next) {
    if (n->degree < 0 || n->degree > CHEBY_MAX_DEG) return "degree " + std::to_string(n->degree);
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= CHEBY_MAX_DEG; ++k) {
        double c = n->coef[a][k];
        if (!std::isfinite(c)) return "coefficient not finite";
        if (k > n->degree && c != 0.0) return "coefficient above the degree";
      }
    }
  }
  return std::string();
}

TEST(PolyFileFault, EverySingleBitFlipReadsWellFormedOrIsReadError) {
  TempDir dir;
  const Bytes valid = small_valid_file(dir);
  ASSERT_GT(valid.size(), 100u);
  std::string path = dir.path("flipped.poly");
  mt_cheby store;
  int refused = 0;
  int accepted = 0;
  for (size_t byte = 0; byte < valid.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
      Bytes flipped = valid;
      flipped[byte] ^= static_cast<uint8_t>(1u << bit);
      write_bytes(path, flipped);
      char target[CHEBY_TARGET_NAME_LEN + 1] = "";
      char text[CHEBY_TEXT_LEN + 1] = "";
      int start = 0;
      int end = 0;
      size_t before = registry_size();
      cheby_error code = store.file(CHEBY_READ, &path[0], target, text, &start, &end);
      if (code == CHEBY_OK) {
        ++accepted;
        EXPECT_EQ(registry_size(), before + 1);
        EXPECT_EQ(newest_entry_fault(), "");
        // Evaluating anywhere in the span neither crashes nor yields a
        // number that is not finite.
        for (double t = -100.0; t <= 7300.0; t += 450.0) {
          double state[6] = {0, 0, 0, 0, 0, 0};
          if (store.eval(target, CHEBY_POS, t, state) != CHEBY_OK) continue;
          for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(state[a])) << "t " << t;
        }
      } else {
        ++refused;
        EXPECT_EQ(code, CHEBY_READ_ERROR);
        EXPECT_EQ(registry_size(), before) << "a refused file registered something";
      }
    }
  }
  std::printf("%zu single-bit flips of a %zu-byte file: %d read as valid files, %d refused\n",
              valid.size() * 8, valid.size(), accepted, refused);
  EXPECT_GT(refused, 0);
}

TEST(PolyFileFault, BytesBeyondTheTerminatorAreReadError) {
  TempDir dir;
  const Bytes valid = small_valid_file(dir);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes twice = valid;
  twice.insert(twice.end(), valid.begin(), valid.end());
  Bytes zeros = valid;
  zeros.resize(valid.size() + (1 << 20), 0);
  const Case cases[] = {
      {"one zero byte more", [&] { Bytes b = valid; b.push_back(0); return b; }()},
      {"one 0xFF byte more", [&] { Bytes b = valid; b.push_back(0xFF); return b; }()},
      {"the file twice", twice},
      {"1 MiB of zeros behind", zeros},
  };
  std::string path = dir.path("oversized.poly");
  mt_cheby store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    char target[CHEBY_TARGET_NAME_LEN + 1] = "";
    char text[CHEBY_TEXT_LEN + 1] = "";
    int start = 0;
    int end = 0;
    size_t before = registry_size();
    EXPECT_EQ(store.file(CHEBY_READ, &path[0], target, text, &start, &end), CHEBY_READ_ERROR);
    EXPECT_EQ(registry_size(), before);
  }
  // The file itself, unchanged, still reads.
  write_bytes(path, valid);
  char target[CHEBY_TARGET_NAME_LEN + 1] = "";
  char text[CHEBY_TEXT_LEN + 1] = "";
  int start = 0;
  int end = 0;
  EXPECT_EQ(store.file(CHEBY_READ, &path[0], target, text, &start, &end), CHEBY_OK);
  EXPECT_STREQ(target, "FLIP");
}

}  // namespace
