// Registry, lookup cache, get_poly insertion and series evaluation.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"

namespace {

// Each test uses its own names: the registry is process-wide.
std::vector<cheby_list*> entries_named(const char* name) {
  std::vector<cheby_list*> out;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (std::strcmp(e->target, name) == 0) out.push_back(e);
  }
  return out;
}

cheby_node* make_node(int start, int end, int degree, double base = 0.0) {
  cheby_node* n = new cheby_node();
  n->start_time = start;
  n->end_time = end;
  n->degree = degree;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= degree; ++k) n->coef[a][k] = base + a + 0.5 * k;
  }
  n->next = nullptr;
  return n;
}

// Registers list under name the way a load does, through a file round trip
// being out of scope here: entries are put in front directly.
cheby_list* register_list(const char* name, cheby_node* head) {
  cheby_list* e = new cheby_list();
  std::strcpy(e->target, name);
  e->head = head;
  e->next = mt_cheby::cheby_head;
  mt_cheby::cheby_head = e;
  return e;
}

double direct_sum(int n, const double* c, double x) {
  double v = c[0] / 2.0;
  for (int k = 1; k <= n; ++k) v += c[k] * std::cos(k * std::acos(x));
  return v;
}

// A source that hands out one node per call and counts the calls.
class CountingSource : public mt_cheby {
 public:
  int calls = 0;
  int start = 0, end = 10;
  cheby_node* behind = nullptr;
  cheby_error get_poly(char*, double, cheby_node** node) override {
    ++calls;
    cheby_node* n = make_node(start, end, 2, 100.0 + calls);
    n->next = behind;
    behind = nullptr;
    *node = n;
    return CHEBY_OK;
  }
};

TEST(Registry, UnknownNameGivesNoDataAndOneEmptyEntry) {
  mt_cheby store;
  char name[] = "never-loaded";
  double state[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(store.eval(name, CHEBY_POS_VEL, 0.0, state), CHEBY_NO_DATA);
  EXPECT_EQ(store.eval(name, CHEBY_POS, 5.0, state), CHEBY_NO_DATA);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(state[i], i + 1.0) << "state must stay untouched";
  auto entries = entries_named(name);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->head, nullptr);
}

TEST(Registry, OverlongNameIsRefusedAndRegistersNothing) {
  CountingSource source;
  char name[] = "sixteen-chars-xx";
  ASSERT_EQ(std::strlen(name), 16u);
  double state[6] = {};
  EXPECT_EQ(source.eval(name, CHEBY_POS, 1.0, state), CHEBY_ARG_ERROR);
  EXPECT_EQ(source.calls, 0);
  EXPECT_TRUE(entries_named("sixteen-chars-x").empty());
  EXPECT_TRUE(entries_named(name).empty());
  cheby_error err = CHEBY_OK;
  EXPECT_EQ(source.find_node(nullptr, 1.0, &err), nullptr);
  EXPECT_EQ(err, CHEBY_ARG_ERROR);
}

// Names are read up to their NUL and no further: a name ending on the last
// byte of a page followed by an inaccessible one evaluates (no fault), the
// bytes behind a NUL do not count, and a 16th character is refused wherever
// the name lies.
TEST(Registry, NamesAreReadUpToTheirNulWhereverTheyLie) {
  char stored[] = "page-end-name";
  register_list(stored, make_node(0, 10, 2));
  const long page = sysconf(_SC_PAGESIZE);
  char* two = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(two, MAP_FAILED);
  ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
  mt_cheby store;
  double expect[6] = {};
  ASSERT_EQ(store.eval(stored, CHEBY_POS, 5.0, expect), CHEBY_OK);
  const size_t length = std::strlen(stored);
  // Every placement from well inside the page to the NUL on its last byte.
  for (size_t back = length + 1; back <= length + 40; ++back) {
    char* at = two + page - back;
    std::memset(two + page - 64, 'X', 64);  // what lies behind the NUL
    std::memcpy(at, stored, length + 1);
    double state[6] = {};
    ASSERT_EQ(store.eval(at, CHEBY_POS, 5.0, state), CHEBY_OK) << back;
    EXPECT_EQ(std::memcmp(state, expect, 3 * sizeof(double)), 0) << back;
    // Another name first, so that the next call does not take the cache.
    char other[] = "page-end-other";
    store.eval(other, CHEBY_POS, 5.0, state);
  }
  for (size_t back = 16; back <= 48; ++back) {
    char* at = two + page - back;
    std::memset(at, 'Y', back);
    if (back > 16) at[16] = '\0';  // sixteen characters, then a NUL or the page end
    double state[6] = {};
    EXPECT_EQ(store.eval(at, CHEBY_POS, 5.0, state), CHEBY_ARG_ERROR) << back;
    at[15] = '\0';  // fifteen characters: a name, never loaded
    EXPECT_EQ(store.eval(at, CHEBY_POS, 5.0, state), CHEBY_NO_DATA) << back;
  }
  munmap(two, 2 * page);
}

TEST(Registry, NewerEntryShadowsOlderAndObjectsShareIt) {
  char name[] = "shadowed";
  register_list(name, make_node(0, 100, 1, 1.0));
  register_list(name, make_node(0, 100, 1, 2.0));
  mt_cheby a, b;
  double sa[6], sb[6];
  ASSERT_EQ(a.eval(name, CHEBY_POS, 0.0, sa), CHEBY_OK);
  ASSERT_EQ(b.eval(name, CHEBY_POS, 0.0, sb), CHEBY_OK);
  // Newer list: c0 = 2.0, c1 = 2.5 at x = -1 gives 1.0 - 2.5.
  EXPECT_DOUBLE_EQ(sa[0], 2.0 / 2 - 2.5);
  EXPECT_EQ(sa[0], sb[0]);
}

TEST(Registry, BaseHooks) {
  mt_cheby m;
  double leap = 0;
  EXPECT_EQ(m.get_leap(-5, 1000000, leap), CHEBY_OK);
  EXPECT_EQ(leap, 19.0);
  double t = 3, state[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_EQ(m.get_state(&t, 19.0, CHEBY_POS_VEL, state), CHEBY_NO_DATA);
  EXPECT_EQ(state[0], 7);
  cheby_node* node = nullptr;
  char name[] = "x";
  EXPECT_EQ(m.get_poly(name, 0, &node), CHEBY_NO_DATA);
  EXPECT_EQ(node, nullptr);
}

TEST(Registry, FreeReleasesListAndClearsCache) {
  mt_cheby m;
  cheby_node* empty = nullptr;
  m.free(&empty);
  EXPECT_EQ(empty, nullptr);

  char name[] = "freed";
  cheby_list* e = register_list(name, make_node(0, 10, 1));
  double s[6];
  ASSERT_EQ(m.eval(name, CHEBY_POS, 5.0, s), CHEBY_OK);  // now cached
  m.free(&e->head);
  EXPECT_EQ(e->head, nullptr);
  EXPECT_EQ(m.eval(name, CHEBY_POS, 5.0, s), CHEBY_NO_DATA) << "a released node was served";
}

TEST(Lookup, BothEndsAreCoveredAndSharedBoundaryPrefersCache) {
  char name[] = "boundary";
  cheby_node* first = make_node(0, 10, 1, 1.0);
  cheby_node* second = make_node(10, 20, 1, 2.0);
  first->next = second;
  register_list(name, first);
  mt_cheby m;
  cheby_error err;
  EXPECT_EQ(m.find_node(name, 0.0, &err), first);
  EXPECT_EQ(m.find_node(name, 20.0, &err), second);
  // The cache holds the second node, which covers 10 as well.
  EXPECT_EQ(m.find_node(name, 10.0, &err), second);
  EXPECT_EQ(m.find_node(name, 5.0, &err), first);
  EXPECT_EQ(m.find_node(name, 10.0, &err), first);
  // A time outside both, and the cache emptied by the failure: first in list.
  EXPECT_EQ(m.find_node(name, 20.5, &err), nullptr);
  EXPECT_EQ(err, CHEBY_NO_DATA);
  EXPECT_EQ(m.find_node(name, 10.0, &err), first);
}

TEST(Lookup, FetchedNodesAreInsertedInTimeOrderOnlyOnce) {
  char name[] = "fetched";
  cheby_list* e = register_list(name, make_node(0, 10, 1));
  e->head->next = make_node(20, 30, 1);
  CountingSource src;
  src.start = 10;
  src.end = 20;
  src.behind = make_node(10, 20, 1);  // a second row: released by the lookup
  double s[6];
  ASSERT_EQ(src.eval(name, CHEBY_POS, 15.0, s), CHEBY_OK);
  ASSERT_EQ(src.eval(name, CHEBY_POS, 16.0, s), CHEBY_OK);
  EXPECT_EQ(src.calls, 1) << "a registered node must not be fetched again";
  std::vector<int> starts;
  for (cheby_node* n = e->head; n != nullptr; n = n->next) starts.push_back(n->start_time);
  EXPECT_EQ(starts, (std::vector<int>{0, 10, 20}));

  // An overlapping node goes before the first node starting at or after its
  // end, whatever it overlaps.
  src.start = 5;
  src.end = 15;
  cheby_error err;
  cheby_node* fresh = nullptr;
  src.find_node(name, 31.0, &err);  // not covered: fetches [5, 15] all the same
  for (cheby_node* n = e->head; n != nullptr; n = n->next) {
    if (n->start_time == 5) fresh = n;
  }
  ASSERT_NE(fresh, nullptr);
  starts.clear();
  for (cheby_node* n = e->head; n != nullptr; n = n->next) starts.push_back(n->start_time);
  EXPECT_EQ(starts, (std::vector<int>{0, 10, 5, 20}));
}

TEST(Lookup, EmptyEntryMadeBeforeTheHookIsAsked) {
  CountingSource src;
  char name[] = "first-fetch";
  double s[6];
  ASSERT_EQ(src.eval(name, CHEBY_POS, 3.0, s), CHEBY_OK);
  auto entries = entries_named(name);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_NE(entries[0]->head, nullptr);
  EXPECT_EQ(entries[0]->head->start_time, 0);
}

TEST(Eval, DegreeZeroAndPositionOnly) {
  char name[] = "deg0";
  cheby_node* n = make_node(0, 10, 0);
  n->coef[0][0] = 4.0;
  n->coef[1][0] = -2.0;
  n->coef[2][0] = 1.0;
  register_list(name, n);
  mt_cheby m;
  double s[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_EQ(m.eval(name, CHEBY_POS, 3.0, s), CHEBY_OK);
  EXPECT_EQ(s[0], 2.0);
  EXPECT_EQ(s[1], -1.0);
  EXPECT_EQ(s[2], 0.5);
  EXPECT_EQ(s[3], 9);
  EXPECT_EQ(s[5], 9);
  ASSERT_EQ(m.eval(name, CHEBY_POS_VEL, 3.0, s), CHEBY_OK);
  EXPECT_EQ(s[3], 0.0);
  EXPECT_EQ(s[4], 0.0);
  EXPECT_EQ(s[5], 0.0);
}

TEST(Eval, WorkedSeriesValueAndVelocity) {
  char name[] = "worked";
  cheby_node* n = make_node(0, 2, 3);
  for (int a = 0; a < 3; ++a) {
    double c[4] = {2, 0, 0, 1};
    std::memcpy(n->coef[a], c, sizeof c);
  }
  register_list(name, n);
  mt_cheby m;
  double s[6];
  ASSERT_EQ(m.eval(name, CHEBY_POS_VEL, 2.0, s), CHEBY_OK);
  for (int a = 0; a < 3; ++a) {
    EXPECT_DOUBLE_EQ(s[a], 2.0);
    EXPECT_DOUBLE_EQ(s[3 + a], 9.0);
  }
}

TEST(Eval, VelocityMatchesNumericalDerivativeOnLongNode) {
  char name[] = "velocity";
  cheby_node* n = make_node(1000, 1600, 12);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= 12; ++k) n->coef[a][k] = std::sin(1.0 + a + k) / (1 + k);
  }
  register_list(name, n);
  mt_cheby m;
  for (double t : {1000.01, 1123.4, 1300.0, 1599.0}) {
    double s[6], lo[6], hi[6];
    const double h = 1e-3;
    ASSERT_EQ(m.eval(name, CHEBY_POS_VEL, t, s), CHEBY_OK);
    ASSERT_EQ(m.eval(name, CHEBY_POS, t - h, lo), CHEBY_OK);
    ASSERT_EQ(m.eval(name, CHEBY_POS, t + h, hi), CHEBY_OK);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(s[3 + a], (hi[a] - lo[a]) / (2 * h), 1e-6) << "t=" << t << " axis " << a;
    }
  }
}

// Every degree from 0 to 25 (the three axes are evaluated side by side,
// two recurrence steps at a time, with a step left over for odd degrees),
// over all three branches.
TEST(Eval, PositionIsEvalPolyOfEachAxisBitForBit) {
  mt_cheby m;
  for (int degree = 0; degree <= 25; ++degree) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    char name[16];
    std::snprintf(name, sizeof name, "axes-%d", degree);
    cheby_node* n = make_node(-300, 900, degree);
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= degree; ++k) n->coef[a][k] = std::sin(3.0 * a + k) * std::pow(0.6, k) * 7e3;
    }
    register_list(name, n);
    for (double t = -300.0; t <= 900.0; t += 7.3) {
      double s[6];
      ASSERT_EQ(m.eval(name, CHEBY_POS, t, s), CHEBY_OK);
      const double x = ((2.0 * t - n->start_time) - n->end_time) / (n->end_time - n->start_time);
      for (int a = 0; a < 3; ++a) {
        double v;
        mt_cheby::eval_poly(degree, n->coef[a], x, &v);
        ASSERT_EQ(s[a], v) << "t=" << t << " axis " << a;
      }
    }
  }
}

TEST(Eval, ThreeClenshawBranchesAgreeWithDirectSum) {
  std::vector<double> c(26);
  for (int k = 0; k < 26; ++k) c[k] = std::cos(0.7 * k) / (1.0 + k);
  for (int n : {0, 1, 2, 5, 15, 25}) {
    for (double x : {-1.0, -0.9, -0.5000001, -0.5, -0.2, 0.0, 0.3, 0.5, 0.5000001, 0.77, 1.0}) {
      double v = 0;
      mt_cheby::eval_poly(n, c.data(), x, &v);
      EXPECT_NEAR(v, direct_sum(n, c.data(), x), 1e-14) << "n=" << n << " x=" << x;
    }
  }
}

TEST(Eval, BranchThresholdsAreAtHalf) {
  // Two series that differ only in how rounding shows up are not enough to
  // tell branches apart; instead check that x = 0.5 takes the middle form
  // and x slightly above takes the near-end form by running each form by hand.
  double c[4] = {0.3, 1.0 / 3.0, 0.1, 1e-3};
  auto middle = [&](double x) {
    double y = 2 * x, b0 = 0, b1 = 0, b2 = 0;
    for (int k = 3; k >= 1; --k) {
      b2 = b1;
      b1 = b0;
      b0 = c[k] - b2 + y * b1;
    }
    return c[0] / 2 - b1 + (y / 2) * b0;
  };
  auto upper = [&](double x) {
    double h = 2 * (1 - x), u = 0, v = 0;
    for (int k = 3; k >= 1; --k) {
      u = c[k] + u - h * v;
      v = v + u;
    }
    return c[0] / 2 + u - (h / 2) * v;
  };
  double v;
  mt_cheby::eval_poly(3, c, 0.5, &v);
  EXPECT_EQ(v, middle(0.5));
  mt_cheby::eval_poly(3, c, 0.5000001, &v);
  EXPECT_EQ(v, upper(0.5000001));
  mt_cheby::eval_poly(3, c, std::nan(""), &v);
  EXPECT_TRUE(std::isnan(v));
}

// Three overlapping and unordered nodes per target, a gap, and times outside
// every node: eval_many must repeat eval's answers, codes and cache choices.
TEST(EvalMany, EqualsEvalBitForBit) {
  const char* names[] = {"many-a", "many-b", "many-c"};
  for (int t = 0; t < 3; ++t) {
    cheby_node* a = make_node(100, 400, 15, 1.0 + t);
    cheby_node* b = make_node(0, 200, 9, 2.0 + t);
    cheby_node* c = make_node(400, 700, 0, 3.0 + t);
    cheby_node* d = make_node(900, 1000, 25, 4.0 + t);
    a->next = b;
    b->next = c;
    c->next = d;
    register_list(names[t], a);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> when(-50.0, 1050.0);
  std::vector<double> times(400);
  for (double& x : times) x = when(rng);
  times[10] = 200.0;  // shared by two nodes
  times[11] = 400.0;
  times[12] = 850.0;  // in the gap
  mt_cheby m;
  for (int t = 0; t < 3; ++t) {
    char name[16];
    std::strcpy(name, names[t]);
    for (cheby_pos_vel pv : {CHEBY_POS, CHEBY_POS_VEL}) {
      std::vector<double> expect(6 * times.size(), -7.0), got(6 * times.size(), -7.0);
      std::vector<cheby_error> expect_codes(times.size()), codes(times.size());
      cheby_error first = CHEBY_OK;
      for (size_t i = 0; i < times.size(); ++i) {
        expect_codes[i] = m.eval(name, pv, times[i], &expect[6 * i]);
        if (first == CHEBY_OK) first = expect_codes[i];
      }
      ASSERT_NE(first, CHEBY_OK) << "the times must include uncovered ones";
      // Same starting cache as the run of single calls.
      cheby_error err;
      m.find_node(name, 10000.0, &err);
      ASSERT_EQ(m.eval_many(name, pv, times.data(), static_cast<int>(times.size()), got.data(),
                            codes.data()),
                first);
      ASSERT_EQ(codes, expect_codes) << names[t];
      EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size() * sizeof(double)), 0)
          << names[t] << " pv " << pv;
    }
  }
}

TEST(EvalMany, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  char name[] = "many-args";
  register_list(name, make_node(0, 10, 1));
  mt_cheby m;
  double t[2] = {1.0, 2.0};
  double s[12];
  cheby_error codes[2] = {CHEBY_WRITE_ERROR, CHEBY_WRITE_ERROR};
  std::fill(s, s + 12, -1.0);
  EXPECT_EQ(m.eval_many(name, CHEBY_POS, t, 0, s, codes), CHEBY_OK);
  EXPECT_EQ(m.eval_many(name, CHEBY_POS, t, -1, s, codes), CHEBY_ARG_ERROR);
  EXPECT_EQ(m.eval_many(name, CHEBY_POS, nullptr, 2, s, codes), CHEBY_ARG_ERROR);
  EXPECT_EQ(m.eval_many(name, CHEBY_POS, t, 2, nullptr, codes), CHEBY_ARG_ERROR);
  EXPECT_EQ(m.eval_many(name, CHEBY_POS, t, 2, s, nullptr), CHEBY_ARG_ERROR);
  for (double v : s) EXPECT_EQ(v, -1.0);
  EXPECT_EQ(codes[0], CHEBY_WRITE_ERROR);
  EXPECT_EQ(m.eval_many(name, CHEBY_POS, t, 2, s, codes), CHEBY_OK);
  EXPECT_EQ(codes[1], CHEBY_OK);
  EXPECT_NE(s[6], -1.0);
}

TEST(Eval, NodeOfFourBillionSecondsEvaluatesRight) {
  char name[] = "long-node";
  // x = t / 2e9 on [-2e9, 2e9]: the span does not fit 32 bits.
  cheby_node* n = make_node(-2000000000, 2000000000, 1);
  for (int a = 0; a < 3; ++a) {
    n->coef[a][0] = 0.0;
    n->coef[a][1] = 1.0 + a;
  }
  register_list(name, n);
  mt_cheby m;
  double s[6];
  ASSERT_EQ(m.eval(name, CHEBY_POS_VEL, 1.0e9, s), CHEBY_OK);
  EXPECT_EQ(s[0], 0.5);
  EXPECT_EQ(s[2], 1.5);
  EXPECT_DOUBLE_EQ(s[3], 2.0 / 4.0e9);
}

// Nodes that cannot give a valid result are found as the walk finds them,
// but evaluating them gives CHEBY_READ_ERROR and leaves the state alone.
TEST(Eval, NodesWithoutValidResultGiveReadError) {
  struct Case {
    const char* name;
    int start, end;
    double coefficient;
    double time;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"bad-point", 10, 10, 1.0, 10.0},
      {"bad-huge", 0, 10, 1e308, 10.0},
      {"bad-inf", 0, 10, inf, 5.0},
  };
  mt_cheby m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char name[16];
    std::strcpy(name, c.name);
    cheby_node* n = make_node(c.start, c.end, 3);
    for (int a = 0; a < 3; ++a) n->coef[a][3] = c.coefficient;
    n->coef[0][2] = c.coefficient;
    register_list(name, n);
    double s[6] = {7, 7, 7, 7, 7, 7};
    cheby_error err;
    EXPECT_EQ(m.find_node(name, c.time, &err), n);
    EXPECT_EQ(m.eval(name, CHEBY_POS_VEL, c.time, s), CHEBY_READ_ERROR);
    cheby_error code = CHEBY_OK;
    EXPECT_EQ(m.eval_many(name, CHEBY_POS, &c.time, 1, s, &code), CHEBY_READ_ERROR);
    EXPECT_EQ(code, CHEBY_READ_ERROR);
    for (double v : s) EXPECT_EQ(v, 7.0);
  }
  // A node ending before it starts covers nothing.
  char name[] = "bad-backwards";
  register_list(name, make_node(20, 15, 1));
  double s[6];
  EXPECT_EQ(m.eval(name, CHEBY_POS, 17.0, s), CHEBY_NO_DATA);
}

}  // namespace
