// The fitting engine and a state source that hands back a value that is not
// finite: the fit fails, registers nothing, and leaves an earlier list of
// the same target as it was.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"
#include "tests/kepler.h"

namespace {

// A Keplerian orbit, except at one time, where one component of the state
// is replaced by `bad`.
class spoiled_source : public mt_cheby {
 public:
  kepler_orbit orbit;
  double spoiled_time = -1.0;
  int spoiled_component = 0;
  double bad = std::numeric_limits<double>::quiet_NaN();

  cheby_error get_state(double* time, double, cheby_pos_vel pv, double* state) override {
    double s[6];
    orbit.state(*time, s);
    if (*time == spoiled_time) s[spoiled_component] = bad;
    for (int i = 0; i < (pv == CHEBY_POS_VEL ? 6 : 3); ++i) state[i] = s[i];
    return CHEBY_OK;
  }
};

constexpr int kStart = 1000000000;
// 64 steps of 60 s: every bisection point is a sample time of both halves,
// so a spoiled sample on the 60 s grid is met by every interval holding it.
constexpr int kSpan = 64 * 60;

TEST(FitNonFinite, OneBadStateFailsTheFitAndRegistersNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    const char* what;
    double offset;  // from kStart
    int component;
    double bad;
  };
  const row rows[] = {
      {"NaN x at an interior sample", 1200.0, 0, nan},
      {"NaN z at the last interior sample", kSpan - 60.0, 2, nan},
      {"infinite y at an interior sample", 600.0, 1, inf},
      {"NaN position at the start", 0.0, 1, nan},
      {"NaN velocity at the start", 0.0, 4, nan},
      {"infinite velocity at the end", kSpan, 3, -inf},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    spoiled_source source;
    source.orbit.a = 7000.0;
    source.orbit.e = 0.01;
    source.orbit.epoch = kStart;
    source.spoiled_time = kStart + r.offset;
    source.spoiled_component = r.component;
    source.bad = r.bad;
    const std::string name = "SPOILED" + std::to_string(n++);
    char target[16];
    std::snprintf(target, sizeof target, "%s", name.c_str());
    cheby_node* list = nullptr;
    const cheby_error rc =
        source.fit(target, kStart, kStart + kSpan, 5, 15, 0.01 * kArcsec, 60, 0, &list);
    EXPECT_NE(rc, CHEBY_OK);
    EXPECT_EQ(list, nullptr);
    double state[6];
    EXPECT_EQ(source.eval(target, CHEBY_POS, kStart + 1800.0, state), CHEBY_NO_DATA);
  }
}

TEST(FitNonFinite, FailedFitKeepsTheEarlierList) {
  spoiled_source source;
  source.orbit.a = 7000.0;
  source.orbit.epoch = kStart;
  char target[] = "KEEPS";
  cheby_node* list = nullptr;
  ASSERT_EQ(source.fit(target, kStart, kStart + kSpan, 5, 15, 0.01 * kArcsec, 60, 0, &list),
            CHEBY_OK);
  double before[6];
  ASSERT_EQ(source.eval(target, CHEBY_POS, kStart + 1000.0, before), CHEBY_OK);

  source.spoiled_time = kStart + 1800.0;
  cheby_node* second = nullptr;
  EXPECT_NE(source.fit(target, kStart, kStart + kSpan, 5, 15, 0.01 * kArcsec, 60, 0, &second),
            CHEBY_OK);
  EXPECT_EQ(second, nullptr);
  double after[6];
  ASSERT_EQ(source.eval(target, CHEBY_POS, kStart + 1000.0, after), CHEBY_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]);
  ASSERT_EQ(source.eval(target, CHEBY_POS, kStart + 1800.0, after), CHEBY_OK);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(after[i]));
}

}  // namespace
