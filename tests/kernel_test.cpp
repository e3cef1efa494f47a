// Checks of the constrained Chebyshev least-squares kernel against
// computations made independently of it: direct sums of the series and of
// their analytic derivatives, ordinary weighted least squares and
// equality-constrained least squares solved in long double.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "polynomial/mt_cheby.h"

namespace {

using ld = long double;

// r-th u-derivative of T_k(u), k = 0..K-1, by the differentiated three-term
// recurrence T(r)_{k+1} = 2u T(r)_k + 2r T(r-1)_k - T(r)_{k-1}.
std::vector<ld> cheb_derivs(int kcount, ld u, int order) {
  // Row r of the table holds the r-th u-derivative of T_0..T_{kcount-1}. Every order from 0 up to
  // `order` is built, because row r's recurrence reads row r-1 at the same k.
  std::vector<std::vector<ld>> t(order + 1, std::vector<ld>(kcount + 1, 0.0L));
  // Orders must run upward: the 2r T(r-1)_{k-1} term needs row r-1 finished for that k before row
  // r uses it.
  for (int r = 0; r <= order; ++r) {
    for (int k = 0; k < kcount; ++k) {
      ld v;
      if (k == 0) {
        // T_0 = 1, so every derivative of it is zero; T_1 = u has derivative 1 and nothing above
        // that.
        v = r == 0 ? 1.0L : 0.0L;
      } else if (k == 1) {
        v = r == 0 ? u : (r == 1 ? 1.0L : 0.0L);
      } else {
        // Worked case at u = 0.5: for r = 0, T_2 = 2(0.5)(0.5) - 1 = -0.5. For r = 1, T_2' =
        // 2(0.5)(1) - 0 + 2(1)(0.5) = 2, which matches d(2u^2 - 1)/du = 4u.
        v = 2 * u * t[r][k - 1] - t[r][k - 2] + (r > 0 ? 2 * r * t[r - 1][k - 1] : 0.0L);
      }
      t[r][k] = v;
    }
  }
  // The table was sized kcount + 1, but only kcount entries were filled; trimming means the caller
  // gets exactly T_0..T_{kcount-1}.
  t[order].resize(kcount);
  return t[order];
}

// Order-th x-derivative of the series c(1)/2 + sum c(j) T_{j-1}(u) at x.
ld series_at(const double* c, int n, ld xmin, ld xmax, ld x, int order = 0, int stride = 1) {
  // Maps x in [xmin, xmax] onto u in [-1, 1] as a difference of the two distances. For example,
  // xmin = 1, xmax = 3, x = 2.5 gives (1.5 - 0.5) / 2 = 0.5.
  const ld u = ((x - xmin) - (xmax - x)) / (xmax - xmin);
  std::vector<ld> t = cheb_derivs(n, u, order);
  ld sum = 0.0L;
  // The first coefficient counts half, by the c(1)/2 convention that the kernel's arrays follow.
  // With stride > 1, only every stride-th element is read, so interleaved arrays can be summed
  // directly.
  for (int j = 1; j <= n; ++j) sum += (j == 1 ? 0.5L : 1.0L) * c[(j - 1) * stride] * t[j - 1];
  // Chain rule: du/dx = 2/(xmax - xmin), so the r-th x-derivative carries that factor to the r-th
  // power. On [-3, 4.5], for example, a slope is scaled by 2/7.5.
  return sum * std::pow(2.0L / (xmax - xmin), order);
}

// Sum of |c| of a series: the size against which rounding is judged.
double coef_size(const double* c, int n, int stride = 1) {
  // Because |T_k(u)| <= 1 on [-1, 1], this sum bounds the magnitude of the series there. The tests
  // therefore scale their tolerances by it.
  double s = 0.0;
  for (int j = 0; j < n; ++j) s += std::fabs(c[j * stride]);
  return s;
}

// Solves M v = b in place (Gaussian elimination, partial pivoting).
std::vector<ld> solve_ld(std::vector<std::vector<ld>> m, std::vector<ld> b) {
  // m and b arrive by value, so the elimination overwrites copies and the caller's system stays
  // intact.
  const int n = static_cast<int>(b.size());
  for (int k = 0; k < n; ++k) {
    // Partial pivoting is needed here: the constrained systems below have a zero diagonal in their
    // multiplier rows, so the natural pivot can be zero.
    int p = k;
    for (int i = k + 1; i < n; ++i) {
      if (std::fabs(m[i][k]) > std::fabs(m[p][k])) p = i;
    }
    // Whole rows of m are swapped together with their right-hand side, so the equations stay
    // paired with their values.
    std::swap(m[k], m[p]);
    std::swap(b[k], b[p]);
    // Columns left of k are already zero below the diagonal, so each row update starts at column
    // k.
    for (int i = k + 1; i < n; ++i) {
      const ld f = m[i][k] / m[k][k];
      for (int j = k; j < n; ++j) m[i][j] -= f * m[k][j];
      b[i] -= f * b[k];
    }
  }
  // Back substitution runs from the last unknown upward, because each v[k] needs every v[j] with j
  // > k.
  std::vector<ld> v(n);
  for (int k = n - 1; k >= 0; --k) {
    ld s = b[k];
    for (int j = k + 1; j < n; ++j) s -= m[k][j] * v[j];
    v[k] = s / m[k][k];
  }
  return v;
}

// One constraint: value (order 0) or x-derivative of the fit at xf.
struct prescription {
  // Abscissa in the same x units as the data, not in u.
  double xf;
  // 0 prescribes the value; r > 0 prescribes the r-th x-derivative.
  int order;
  double value;
};

// Weighted least-squares series with ncoef coefficients meeting the
// prescriptions exactly: the KKT system of the normal equations, in long
// double. Without prescriptions, the ordinary weighted fit.
std::vector<ld> constrained_lsq(int ncoef, double xmin, double xmax, const std::vector<double>& x,
                                const std::vector<double>& y, const std::vector<double>& w,
                                const std::vector<prescription>& pres) {
  // One Lagrange multiplier is added per prescription, so the unknowns are the ncoef coefficients
  // followed by nc multipliers.
  const int nc = static_cast<int>(pres.size());
  const int dim = ncoef + nc;
  std::vector<std::vector<ld>> m(dim, std::vector<ld>(dim, 0.0L));
  std::vector<ld> b(dim, 0.0L);
  // Accumulates the normal equations T^T W^2 T and T^T W^2 y. A point with zero weight adds
  // nothing, which the zero-weight tests rely on.
  for (size_t r = 0; r < x.size(); ++r) {
    const ld u = ((ld(x[r]) - xmin) - (xmax - ld(x[r]))) / (ld(xmax) - xmin);
    std::vector<ld> t = cheb_derivs(ncoef, u, 0);
    // The first basis value is halved so the solution uses the same c(1)/2 convention as the
    // kernel's output.
    t[0] *= 0.5L;
    // The weight multiplies the residual itself (as in rms_residual), so it enters the normal
    // equations squared.
    const ld w2 = ld(w[r]) * w[r];
    for (int i = 0; i < ncoef; ++i) {
      for (int j = 0; j < ncoef; ++j) m[i][j] += w2 * t[i] * t[j];
      b[i] += w2 * t[i] * y[r];
    }
  }
  // Each prescription borders the matrix symmetrically with its scaled derivative basis row. The
  // multiplier-by-multiplier block stays zero, which is why solve_ld pivots.
  for (int c = 0; c < nc; ++c) {
    const ld u = ((ld(pres[c].xf) - xmin) - (xmax - ld(pres[c].xf))) / (ld(xmax) - xmin);
    std::vector<ld> t = cheb_derivs(ncoef, u, pres[c].order);
    t[0] *= 0.5L;
    // The same chain-rule factor as in series_at, so the row constrains x-derivatives rather than
    // u-derivatives.
    const ld g = std::pow(2.0L / (ld(xmax) - xmin), pres[c].order);
    for (int j = 0; j < ncoef; ++j) {
      m[ncoef + c][j] = g * t[j];
      m[j][ncoef + c] = g * t[j];
    }
    b[ncoef + c] = pres[c].value;
  }
  // The solution lists the coefficients first and the multipliers after them; the multipliers are
  // discarded.
  std::vector<ld> v = solve_ld(m, b);
  v.resize(ncoef);
  return v;
}

// ---- Constants and primitives ------------------------------------------------

TEST(KernelConstants, EtaAndSafeRangeAreTheDecimalConstantsNotPowersOfTwo) {
  // 14 units in the last place above 2^-53 and 17 above 2^-1022.
  EXPECT_EQ((mt_cheby::get_eta() - 0x1p-53) / 0x1p-105, 14.0);
  // 0x1p-1074 is the spacing of doubles just above 2^-1022, so this ratio counts the units in the
  // last place by which the safe range exceeds that power.
  EXPECT_EQ((mt_cheby::get_safe_range() - 0x1p-1022) / 0x1p-1074, 17.0);
  // The integer constants are checked by value; c5 and c20 are passed by address further down as
  // the extra-pass count and the pass limit of cheby_10.
  EXPECT_EQ(mt_cheby::c1, 1);
  EXPECT_EQ(mt_cheby::c_true, 1);
  EXPECT_EQ(mt_cheby::c_false, 0);
  EXPECT_EQ(mt_cheby::c5, 5);
  EXPECT_EQ(mt_cheby::c20, 20);
}

TEST(KernelPrimitives, NormalisationMapsEndsExactly) {
  const double xmin = 0.1, xmax = 0.7;
  double u;
  // The ends must land on exactly -1 and +1. The midpoint only gets a tolerance, since 0.1, 0.4
  // and 0.7 are not exact binary values and the two distances round differently.
  mt_cheby::cheby_3(&xmin, &xmax, &xmin, &u);
  EXPECT_EQ(u, -1.0);
  mt_cheby::cheby_3(&xmin, &xmax, &xmax, &u);
  EXPECT_EQ(u, 1.0);
  const double mid = 0.4;
  mt_cheby::cheby_3(&xmin, &xmax, &mid, &u);
  EXPECT_NEAR(u, 0.0, 1e-15);
}

TEST(KernelPrimitives, ClenshawMatchesDirectSumInAllThreeForms) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> coefd(-1.0, 1.0);
  // Points just off ±0.5 sit beside the exact ones, together with both ends of the interval.
  const double us[] = {-1.0, -0.99, -0.7, -0.5000001, -0.5, -0.2,
                       0.0,  0.3,   0.5,  0.5000001,  0.8,  1.0};
  for (int n : {1, 2, 3, 6, 26}) {
    for (int stride : {1, 3}) {
      // The filler value 99 fills the gaps between strided coefficients, so any read of a wrong
      // element would show up as a large error.
      std::vector<double> c(n * stride, 99.0);
      for (int j = 0; j < n; ++j) c[j * stride] = coefd(gen);
      for (double u : us) {
        double v;
        const int len = n * stride;
        mt_cheby::cheby_6(&n, c.data(), &stride, &len, &u, &v);
        const ld want = series_at(c.data(), n, -1.0L, 1.0L, u, 0, stride);
        // Allowed error: 8 machine epsilons times the sum of |c|, which bounds the rounding of a
        // sum of that size.
        EXPECT_NEAR(v, double(want), 8 * DBL_EPSILON * coef_size(c.data(), n, stride))
            << "n=" << n << " stride=" << stride << " u=" << u;
      }
    }
  }
}

TEST(KernelPrimitives, GuardedEvaluationStatuses) {
  const double c[4] = {1.0, 2.0, 3.0, 4.0};
  struct Case {
    const char* name;
    int ncoef, stride, length;
    double xmin, xmax, x;
    int status;
  } cases[] = {
      {"at xmin", 4, 1, 4, 2.0, 5.0, 2.0, 0},
      {"at xmax", 4, 1, 4, 2.0, 5.0, 5.0, 0},
      {"inside, stride 3", 2, 3, 4, 2.0, 5.0, 3.3, 0},
      {"no coefficients", 0, 1, 4, 2.0, 5.0, 3.0, 1},
      {"zero stride", 4, 0, 4, 2.0, 5.0, 3.0, 1},
      {"length too short", 4, 1, 3, 2.0, 5.0, 3.0, 1},
      {"length too short for stride", 2, 3, 3, 2.0, 5.0, 3.0, 1},
      {"empty interval", 4, 1, 4, 5.0, 5.0, 5.0, 1},
      {"reversed interval", 4, 1, 4, 5.0, 2.0, 3.0, 1},
      {"a hair below", 4, 1, 4, 2.0, 5.0, std::nextafter(2.0, 0.0), 2},
      {"a hair above", 4, 1, 4, 2.0, 5.0, std::nextafter(5.0, 9.0), 2},
  };
  for (const Case& k : cases) {
    // Sentinel: on a nonzero status the output must still hold -12345, proving nothing was
    // written.
    double v = -12345.0;
    int status = -1;
    mt_cheby::cheby_11(&k.ncoef, &k.xmin, &k.xmax, c, &k.stride, &k.length, &k.x, &v, &status);
    EXPECT_EQ(status, k.status) << k.name;
    if (k.status != 0) {
      EXPECT_EQ(v, -12345.0) << k.name;
    } else {
      EXPECT_NEAR(v, double(series_at(c, k.ncoef, k.xmin, k.xmax, k.x, 0, k.stride)), 1e-14)
          << k.name;
    }
  }
}

TEST(KernelPrimitives, DerivativeMatchesAnalyticDerivativeAlsoInPlace) {
  std::mt19937 gen(12);
  std::uniform_real_distribution<double> coefd(-1.0, 1.0);
  const double xmin = -3.0, xmax = 4.5;
  for (int n : {1, 2, 5, 26}) {
    // c keeps its coefficients in the even slots with 7.0 in the odd ones; d is prefilled with 7.0
    // so that a slot left unwritten would show.
    std::vector<double> c(2 * n, 7.0), d(n, 7.0);
    for (int j = 0; j < n; ++j) c[2 * j] = coefd(gen);
    const int two = 2, one = 1;
    double left = 0.0;
    // The third value returned is the series' value at xmin, checked on the next line.
    mt_cheby::cheby_7(&n, &xmin, &xmax, c.data(), &two, &n, &left, d.data(), &one, &n);
    EXPECT_NEAR(left, double(series_at(c.data(), n, xmin, xmax, xmin, 0, 2)), 1e-14) << n;
    // The derivative of a degree n-1 series has degree n-2, so its last coefficient must be
    // exactly zero.
    EXPECT_EQ(d[n - 1], 0.0) << n;
    for (double x : {-3.0, -1.0, 0.25, 2.0, 4.5}) {
      const ld want = series_at(c.data(), n, xmin, xmax, x, 1, 2);
      const ld got = series_at(d.data(), n, xmin, xmax, x, 0);
      // The tolerance grows with n^2, since T_k' reaches k^2 at the ends of [-1, 1].
      EXPECT_NEAR(double(got), double(want), 1e-13 * (1 + n * n) * coef_size(c.data(), n, 2))
          << "n=" << n << " x=" << x;
    }
    // In place, same stride: the same coefficients.
    double left2 = 0.0;
    // Output written over the input with the same stride must give the same coefficients and end
    // value, bit for bit, as the separate output array did.
    mt_cheby::cheby_7(&n, &xmin, &xmax, c.data(), &two, &n, &left2, c.data(), &two, &n);
    EXPECT_EQ(left2, left) << n;
    for (int j = 0; j < n; ++j) EXPECT_EQ(c[2 * j], d[j]) << "n=" << n << " j=" << j;
  }
}

TEST(KernelPrimitives, LobattoValuesGiveBackTheSeries) {
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> coefd(-1.0, 1.0);
  for (int n : {2, 3, 4, 5, 7, 12, 26}) {
    std::vector<double> c(n), f(n), got(n);
    for (double& v : c) v = coefd(gen);
    for (int j = 1; j <= n; ++j) {
      // Lobatto points u_j = cos(pi (j-1)/(n-1)) run from +1 down to -1; n = 3 gives 1, 0, -1.
      // Because of the divisor n - 1, every n tested is at least 2.
      const ld u = std::cos(acosl(-1.0L) * (j - 1) / (n - 1));
      f[j - 1] = double(series_at(c.data(), n, -1.0L, 1.0L, u));
    }
    int status = -1;
    // Given the series' values at those points, cheby_1 must return the original coefficients.
    mt_cheby::cheby_1(&n, f.data(), got.data(), &status);
    EXPECT_EQ(status, 0);
    for (int j = 0; j < n; ++j) EXPECT_NEAR(got[j], c[j], 1e-14 * n) << "n=" << n << " j=" << j;
  }
}

// ---- Constraint polynomials --------------------------------------------------

TEST(KernelConstraint, MultiplierForSlopeAndValueAtBothEnds) {
  const int mf = 2, npts = 5;
  const double uf[2] = {-1.0, 1.0};
  const int ip[2] = {1, 1};
  double c[5], work[5];
  // Each point contributes a factor (u - uf)^(ip+1), so npts = 1 + (1+1) + (1+1) = 5 coefficients,
  // which is degree 4.
  mt_cheby::cheby_2(&mf, uf, ip, &npts, c, work);
  // (u+1)^2 (u-1)^2 = T4/8 - T2/2 + 3/8, whose leading coefficient is the
  // power of two 1/8 already.
  const double want[5] = {0.75, 0.0, -0.5, 0.0, 0.125};
  EXPECT_EQ(c[4], 0.125);
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(c[j], want[j], 1e-15) << j;
}

TEST(KernelConstraint, MultiplierVanishesToTheRequiredOrder) {
  struct Case {
    const char* name;
    std::vector<double> uf;
    std::vector<int> ip;
  } cases[] = {
      {"one interior point", {0.3}, {0}},
      {"interior with slope", {-0.4, 0.6}, {1, 2}},
      {"three points", {-1.0, 0.1, 1.0}, {1, 0, 3}},
      {"many orders", {-0.9, 0.9}, {5, 5}},
      {"on a Lobatto point", {0.0, 0.5}, {2, 1}},
  };
  for (const Case& k : cases) {
    const int mf = static_cast<int>(k.uf.size());
    int npts = 1;
    // npts is one more than the product's degree. For "interior with slope", 1 + 2 + 3 = 6
    // coefficients.
    for (int p : k.ip) npts += p + 1;
    std::vector<double> c(npts), work(npts);
    mt_cheby::cheby_2(&mf, k.uf.data(), k.ip.data(), &npts, c.data(), work.data());
    int e;
    // A frexp mantissa of exactly 0.5 means the leading coefficient is a power of two.
    EXPECT_EQ(std::frexp(c[npts - 1], &e), 0.5) << k.name << ": leading not a power of two";
    // Compare with the product itself, scaled to the same leading term
    // (T_D = 2^(D-1) u^D + ...).
    const ld lead = ld(c[npts - 1]) * std::ldexp(1.0L, npts - 2);
    for (double u : {-1.0, -0.75, -0.2, 0.05, 0.33, 0.8, 1.0}) {
      ld prod = lead;
      // Each factor (u - uf)^(ip+1) vanishes at uf together with its first ip derivatives.
      for (int i = 0; i < mf; ++i) prod *= std::pow(ld(u) - k.uf[i], k.ip[i] + 1);
      EXPECT_NEAR(double(series_at(c.data(), npts, -1.0L, 1.0L, u)), double(prod),
                  1e-13 * coef_size(c.data(), npts))
          << k.name << " u=" << u;
    }
  }
}

TEST(KernelConstraint, NewtonTableReproducesAQuadraticFromOnePoint) {
  // f(x) = 2 - 3x + 0.5x^2 on [1, 3]; value, slope and curvature at x = 2.5.
  const double xmin = 1.0, xmax = 3.0, xf = 2.5;
  const int mf = 1, ip = 2, n = 3;
  // Values at x = 2.5: f = 2 - 7.5 + 3.125 = -2.375, f' = -0.5, f'' = 1. On [1, 3] this point maps
  // to uf = 0.5.
  const double cond[3] = {2 - 3 * 2.5 + 0.5 * 2.5 * 2.5, -3 + 2.5, 1.0};
  double uf;
  mt_cheby::cheby_3(&xmin, &xmax, &xf, &uf);
  double coef[3], scaled[3], fval[3], newton[3];
  int order[1], start[1];
  mt_cheby::cheby_5(&mf, &xmin, &xmax, &uf, cond, &ip, &n, coef, order, start, scaled, fval,
                    newton);
  // f as a series in u, x = 2 + u: 2 - 3(2+u) + (2+u)^2/2 = -2 - u + u^2/2.
  EXPECT_NEAR(coef[0], 2 * (-2.0 + 0.25), 1e-14);
  EXPECT_NEAR(coef[1], -1.0, 1e-14);
  EXPECT_NEAR(coef[2], 0.25, 1e-14);
}

TEST(KernelConstraint, PointOrderPrefersSmallestFirstDifferenceEarliestOnTies) {
  const double xmin = 0.0, xmax = 1.0;
  const double uf[2] = {-0.5, 0.5};
  const int ip[2] = {0, 0};
  const int mf = 2, n = 2;
  struct Case {
    const char* name;
    double cond[2];
    int first;
  } cases[] = {
      {"tie keeps the earlier point", {-3.0, 3.0}, 1},
      {"smaller second point goes first", {5.0, 3.0}, 2},
      {"smaller first point stays first", {1.0, -3.0}, 1},
  };
  for (const Case& k : cases) {
    double coef[2], scaled[2], fval[2], newton[2];
    int order[2], start[2];
    mt_cheby::cheby_5(&mf, &xmin, &xmax, uf, k.cond, ip, &n, coef, order, start, scaled, fval,
                      newton);
    EXPECT_EQ(order[0], k.first) << k.name;
    // Whatever order is chosen, the interpolant must still pass through both prescribed values.
    EXPECT_NEAR(double(series_at(coef, 2, -1.0L, 1.0L, -0.5L)), k.cond[0], 1e-14) << k.name;
    EXPECT_NEAR(double(series_at(coef, 2, -1.0L, 1.0L, 0.5L)), k.cond[1], 1e-14) << k.name;
  }
}

// Conditions of one constraint configuration for cheby_10 and calc_poly.
struct constraint_set {
  const char* name;
  std::vector<double> xf;
  std::vector<int> ip;
  // Flattened: for each point in turn, its ip+1 values for orders 0..ip.
  std::vector<double> yf;
};

// Total number of conditions. For example, ip = {1, 1} gives 2 + 2 = 4.
int conditions(const constraint_set& k) {
  int n = 0;
  for (int p : k.ip) n += p + 1;
  return n;
}

TEST(KernelRefine, BothPolynomialsMeetTheirConditions) {
  const double xmin = 10.0, xmax = 250.0;
  const constraint_set cases[] = {
      {"ends, value and slope", {10.0, 250.0}, {1, 1}, {3.0, 0.01, -2.0, 0.03}},
      {"one value", {100.0}, {0}, {4.5}},
      {"three values", {10.0, 60.0, 200.0}, {0, 0, 0}, {1.0, -1.0, 2.0}},
      {"interior, third derivative", {30.0, 180.0}, {3, 1}, {1.0, 0.1, 0.001, 1e-5, 2.0, -0.05}},
  };
  for (const constraint_set& k : cases) {
    const int mf = static_cast<int>(k.xf.size());
    const int n = conditions(k), np1 = n + 1;
    int pmax = 0;
    for (int p : k.ip) pmax = std::max(pmax, p + 1);
    // p has n coefficients, the degree n-1 interpolant of all conditions. q has n + 1
    // coefficients, the multiplier that vanishes on them all.
    std::vector<double> p(n), q(np1), work(8 * np1 + 5 * pmax + mf - 3);
    std::vector<int> iwork(2 + 2 * mf);
    // On entry iwork[0] asks for q as well (refine below sets 0 to skip it). On return iwork[0]
    // and iwork[1] hold the pass counts for p and q.
    iwork[0] = 1;
    int status = -1;
    const int lw = static_cast<int>(work.size()), liw = static_cast<int>(iwork.size());
    mt_cheby::cheby_10(&mf, &xmin, &xmax, k.xf.data(), k.yf.data(), k.ip.data(), &n, &np1,
                       &mt_cheby::c5, &mt_cheby::c20, p.data(), q.data(), work.data(), &lw,
                       iwork.data(), &liw, &status);
    ASSERT_EQ(status, 0) << k.name;
    int pos = 0;
    for (int i = 0; i < mf; ++i) {
      for (int r = 0; r <= k.ip[i]; ++r, ++pos) {
        const double pv = double(series_at(p.data(), n, xmin, xmax, k.xf[i], r));
        const double qv = double(series_at(q.data(), np1, xmin, xmax, k.xf[i], r));
        // The tolerance carries the chain-rule factor of order r, plus growth like r^2 n^2 for
        // derivatives of a degree n series.
        const double scale = std::pow(2.0 / (xmax - xmin), r) * (1 + r * r * n * n);
        EXPECT_NEAR(pv, k.yf[pos],
                    1e-14 * scale * coef_size(p.data(), n) + 1e-15 * std::fabs(k.yf[pos]))
            << k.name << " p, point " << i << " order " << r;
        EXPECT_NEAR(qv, 0.0, 1e-14 * scale * coef_size(q.data(), np1))
            << k.name << " q, point " << i << " order " << r;
      }
    }
    int e;
    // As in cheby_2, the multiplier's leading coefficient must be an exact power of two.
    EXPECT_EQ(std::frexp(q[np1 - 1], &e), 0.5) << k.name << ": leading of q not a power of two";
  }
}

// Runs cheby_10 on [0, 1]; returns the status and the pass counts of p and q.
struct refine_result {
  // -1 means the call did not report a value.
  int status = -1;
  int passes_p = -1, passes_q = -1;
  std::vector<double> p, q;
};

refine_result refine(const constraint_set& k, bool wantq, int extra, int maxpass) {
  const double xmin = 0.0, xmax = 1.0;
  const int mf = static_cast<int>(k.xf.size());
  const int n = conditions(k), np1 = n + 1;
  int pmax = 0;
  for (int p : k.ip) pmax = std::max(pmax, p + 1);
  std::vector<double> work(8 * np1 + 5 * pmax + mf - 3);
  std::vector<int> iwork(2 + 2 * mf, -1);
  iwork[0] = wantq ? 1 : 0;
  refine_result r;
  // The -777 sentinel lets the tests see whether a failing call left its outputs untouched.
  r.p.assign(n, -777.0);
  r.q.assign(np1, -777.0);
  mt_cheby::cheby_10(&mf, &xmin, &xmax, k.xf.data(), k.yf.data(), k.ip.data(), &n, &np1, &extra,
                     &maxpass, r.p.data(), r.q.data(), work.data(), nullptr, iwork.data(), nullptr,
                     &r.status);
  // The pass counts come back through the same iwork slots that carried the request.
  r.passes_p = iwork[0];
  r.passes_q = iwork[1];
  return r;
}

// Constraint sets whose refinement stops converging: clustered abscissae
// with high derivative orders.
const constraint_set clustered_q{
    "clustered, multiplier diverges",
    {0.00011438129762126161, 0.00011610874204468425},
    {3, 1},
    {-2.9611532325634671e-05, -0.0089572944595160339, -0.25233872079767056, -5.7495760918686303,
     -1785.6734023612664, -23.943089701442457}};
// Three close points with orders 1, 1 and 4 give 2 + 2 + 5 = 9 conditions, matching the nine
// values.
const constraint_set clustered_p{
    "clustered, interpolant diverges",
    {0.65742657705799923, 0.66494067901468312, 0.67245478097136713},
    {1, 1, 4},
    {0.010836390758732642, 6.7955143625135719, -0.00014136202335851157, -2306.3924268466526,
     -0.13102738479367168, -0.00017571181829350256, 9.872821494057873e-05, 25.288024931528426,
     0.00013610879470163129}};

TEST(KernelRefine, DivergingCorrectionsAreReported) {
  struct Case {
    const constraint_set& k;
    bool wantq;
    int status;
  } cases[] = {
      {clustered_q, true, 4},
      {clustered_p, true, 2},
      {clustered_p, false, 2},
  };
  for (const Case& c : cases) {
    const refine_result r = refine(c.k, c.wantq, mt_cheby::c5, mt_cheby::c20);
    EXPECT_EQ(r.status, c.status) << c.k.name << (c.wantq ? " with q" : "");
    // Above status 2, p must keep its sentinel, because the failure happened before p was written.
    if (c.status > 2) {
      for (double v : r.p) EXPECT_EQ(v, -777.0) << c.k.name << ": p written";
    }
  }
}

TEST(KernelRefine, PassLimitIsReported) {
  const constraint_set k{"interior", {0.2, 0.7}, {2, 1}, {1.0, -2.0, 3.0, 0.5, 0.25}};
  // The full limit suffices; three passes cannot hold the five extra ones.
  EXPECT_EQ(refine(k, true, mt_cheby::c5, mt_cheby::c20).status, 0);
  const refine_result with_q = refine(k, true, mt_cheby::c5, 3);
  // With q requested, hitting the limit is status 3; the reported q pass count equals the limit,
  // and p is never written.
  EXPECT_EQ(with_q.status, 3);
  EXPECT_EQ(with_q.passes_q, 3);
  for (double v : with_q.p) EXPECT_EQ(v, -777.0);
  const refine_result p_only = refine(k, false, mt_cheby::c5, 3);
  // Without q, the same limit gives status 1, and the pass count is reported for p.
  EXPECT_EQ(p_only.status, 1);
  EXPECT_EQ(p_only.passes_p, 3);
}

TEST(KernelRefine, ExactConditionsStopAtTheFirstPass) {
  // A constant meets value-only conditions exactly in one pass.
  const refine_result flat =
      refine({"flat", {0.25, 0.75}, {0, 0}, {2.5, 2.5}}, false, mt_cheby::c5, mt_cheby::c20);
  EXPECT_EQ(flat.status, 0);
  // A pass count of 0 means no correction was applied after the first solve.
  EXPECT_EQ(flat.passes_p, 0);
  // The constant 2.5 is stored as 5.0 because the first coefficient counts half.
  EXPECT_EQ(flat.p[0], 5.0);
  EXPECT_EQ(flat.p[1], 0.0);
  // One value condition needs no refinement: p = 2 yf, q = u - uf exactly.
  const refine_result one = refine({"one", {0.75}, {0}, {-1.5}}, true, mt_cheby::c5, mt_cheby::c20);
  EXPECT_EQ(one.status, 0);
  // Worked case: x = 0.75 on [0, 1] gives uf = 0.5. So q = u - 0.5, stored as q[0] = -1 (halved to
  // -0.5) and q[1] = 1, and p[0] = 2 * (-1.5).
  EXPECT_EQ(one.p[0], -3.0);
  EXPECT_EQ(one.q[0], -1.0);
  EXPECT_EQ(one.q[1], 1.0);
  EXPECT_EQ(one.passes_p, 0);
  EXPECT_EQ(one.passes_q, 0);
}

// ---- Weighted least squares -------------------------------------------------

// Points, ordinates and weights of one least-squares problem.
struct lsq_data {
  double xmin, xmax;
  std::vector<double> x, y, w;
};

// Sorted abscissae take the sweep's four-point path; random ones mostly not.
lsq_data make_data(int m, double xmin, double xmax, unsigned seed, double zero_fraction,
                   bool uniform_weights, bool sorted = false) {
  // All draws come from one seeded generator, so the same arguments always give the same data.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> pos(xmin, xmax), wd(0.2, 3.0), unit(0.0, 1.0);
  lsq_data d{xmin, xmax, {}, {}, {}};
  for (int r = 0; r < m; ++r) {
    // The first and last points sit exactly on xmin and xmax; the others are evenly spaced when
    // sorted and drawn uniformly otherwise.
    const double x =
        r == 0 ? xmin
               : (r == m - 1 ? xmax : (sorted ? xmin + (xmax - xmin) * r / (m - 1) : pos(gen)));
    const double t = (x - xmin) / (xmax - xmin);
    d.x.push_back(x);
    // The ordinates are a smooth curve plus noise of at most ±0.005, so every degree leaves a
    // nonzero residual.
    d.y.push_back(std::sin(5 * t) + 0.3 * std::exp(t) + 0.01 * (unit(gen) - 0.5));
    double w = uniform_weights ? 1.0 : wd(gen);
    // Any point, the ends included, can receive a zero weight with probability zero_fraction.
    if (unit(gen) < zero_fraction) w = 0.0;
    d.w.push_back(w);
  }
  return d;
}

// Root-mean-square weighted residual of a long double series with dof
// degrees of freedom.
double rms_residual(const std::vector<ld>& c, const lsq_data& d, int dof) {
  // With no degrees of freedom left, the measure is defined as 0, which is what the kernel is
  // expected to report.
  if (dof <= 0) return 0.0;
  std::vector<double> cd(c.begin(), c.end());
  ld ss = 0.0L;
  for (size_t r = 0; r < d.x.size(); ++r) {
    // Zero-weight points would add nothing anyway; skipping them keeps the sum identical to the
    // normal equations'.
    if (d.w[r] == 0.0) continue;
    ld fit = 0.0L;
    const ld u = ((ld(d.x[r]) - d.xmin) - (d.xmax - ld(d.x[r]))) / (ld(d.xmax) - d.xmin);
    std::vector<ld> t = cheb_derivs(static_cast<int>(c.size()), u, 0);
    for (size_t j = 0; j < c.size(); ++j) fit += (j == 0 ? 0.5L : 1.0L) * c[j] * t[j];
    const ld e = d.w[r] * (d.y[r] - fit);
    ss += e * e;
  }
  // Example: ss = 0.08 with dof = 2 gives sqrt(0.04) = 0.2.
  return double(std::sqrt(ss / dof));
}

int weighted_points(const lsq_data& d) {
  int n = 0;
  // Counts the points with nonzero weight; only these enter the degrees of freedom.
  for (double w : d.w) n += w != 0.0;
  return n;
}

// Runs cheby_12 for one data set; returns a (nrows = kplus1) and s.
void run_lsq(const lsq_data& d, int kplus1, const std::vector<double>& q, std::vector<double>& a,
             std::vector<double>& s, int& status) {
  const int m = static_cast<int>(d.x.size());
  const int one = 1, nq = static_cast<int>(q.size());
  // a is column-major with kplus1 rows: row i holds the degree i-1 fit, and column j holds
  // coefficient j.
  a.assign(kplus1 * kplus1, -777.0);
  s.assign(kplus1, -777.0);
  std::vector<double> pts(2 * m), rec(2 * kplus1), cdiag(kplus1), z(m);
  // A single data set with row step 1, so each degree lands in its own row of a; q is passed as
  // the multiplier, with nq = its length.
  mt_cheby::cheby_12(&one, &m, &m, &kplus1, &kplus1, &one, &one, d.x.data(), d.y.data(), d.w.data(),
                     &d.xmin, &d.xmax, &nq, q.data(), pts.data(), rec.data(), a.data(), s.data(),
                     cdiag.data(), z.data(), &status);
}

TEST(KernelLsq, PlainFitsMatchWeightedLeastSquaresInLongDouble) {
  struct Case {
    const char* name;
    int m, kplus1;
    double zero_fraction;
    bool uniform, sorted;
  } cases[] = {
      {"unit weights", 50, 9, 0.0, true, false},
      {"random weights", 80, 12, 0.0, false, false},
      {"some zero weights", 60, 10, 0.3, false, false},
      {"degree zero only", 20, 1, 0.2, false, false},
      {"sorted abscissae", 101, 14, 0.0, false, true},
      {"sorted, some zero weights", 97, 14, 0.2, false, true},
  };
  for (const Case& k : cases) {
    const lsq_data d = make_data(k.m, -2.0, 7.5, 21 + k.m, k.zero_fraction, k.uniform, k.sorted);
    std::vector<double> a, s;
    int status = -1;
    // q = {1.0} is passed as a degree-zero multiplier, which this test treats as an unconstrained
    // fit.
    run_lsq(d, k.kplus1, {1.0}, a, s, status);
    ASSERT_EQ(status, 0) << k.name;
    const int mw = weighted_points(d);
    for (int i = 1; i <= k.kplus1; ++i) {
      // The reference for row i is the long double weighted fit with i coefficients, checked here
      // for every degree up to kplus1 - 1.
      const std::vector<ld> want = constrained_lsq(i, d.xmin, d.xmax, d.x, d.y, d.w, {});
      for (int j = 1; j <= k.kplus1; ++j) {
        const double got = a[(i - 1) + (j - 1) * k.kplus1];
        if (j > i) {
          // Coefficients past a row's degree must be exactly zero, not merely small.
          EXPECT_EQ(got, 0.0) << k.name << " degree " << i - 1 << " column " << j;
        } else {
          EXPECT_NEAR(got, double(want[j - 1]), 1e-13)
              << k.name << " degree " << i - 1 << " coef " << j;
        }
      }
      // Degree i-1 has i free coefficients, so its measure uses mw - i degrees of freedom.
      EXPECT_NEAR(s[i - 1], rms_residual(want, d, mw - i), 1e-13)
          << k.name << " s, degree " << i - 1;
    }
  }
}

TEST(KernelLsq, ZeroWeightPointChangesNothing) {
  lsq_data d = make_data(40, 0.0, 1.0, 5, 0.0, false);
  // Point 7 gets zero weight; its position and ordinate are then changed drastically between the
  // two runs.
  d.w[7] = 0.0;
  const std::vector<double> q = {0.5, 0.0, 0.25};  // a multiplier of degree 2
  std::vector<double> a1, s1, a2, s2;
  int st1, st2;
  run_lsq(d, 10, q, a1, s1, st1);
  d.y[7] = 1e6;
  d.x[7] = 0.123;
  run_lsq(d, 10, q, a2, s2, st2);
  ASSERT_EQ(st1, 0);
  ASSERT_EQ(st2, 0);
  // Rows from nq = 3 up are compared, and they must agree bit for bit.
  for (int i = 3; i <= 10; ++i) {
    EXPECT_EQ(s1[i - 1], s2[i - 1]) << i;
    for (int j = 1; j <= 10; ++j) EXPECT_EQ(a1[(i - 1) + (j - 1) * 10], a2[(i - 1) + (j - 1) * 10]);
  }
}

TEST(KernelLsq, ZeroLeadingMultiplierCoefficientIsRefused) {
  const lsq_data d = make_data(10, 0.0, 1.0, 6, 0.0, true);
  std::vector<double> a, s;
  int status = -1;
  // A multiplier whose last (leading) coefficient is zero is refused with status 4, and nothing is
  // written.
  run_lsq(d, 5, {1.0, 2.0, 0.0}, a, s, status);
  EXPECT_EQ(status, 4);
  for (double v : a) EXPECT_EQ(v, -777.0);
  for (double v : s) EXPECT_EQ(v, -777.0);
}

TEST(KernelLsq, SeveralSetsAndSingleRowMatchOneSetAtATime) {
  const lsq_data d1 = make_data(30, 1.0, 3.0, 8, 0.1, false);
  lsq_data d2 = d1;
  for (double& y : d2.y) y = y * y - 1.0;
  const std::vector<double> q = {-0.5, 0.0, 1.0};
  const int kp1 = 8, m = 30, nq = 3, one = 1, two = 2;
  std::vector<double> a1, s1, a2, s2;
  int st;
  run_lsq(d1, kp1, q, a1, s1, st);
  run_lsq(d2, kp1, q, a2, s2, st);
  // The two ordinate sets are interleaved point by point, so the seventh argument of cheby_12 is 2
  // here.
  std::vector<double> y(2 * m);
  for (int r = 0; r < m; ++r) {
    y[2 * r] = d1.y[r];
    y[2 * r + 1] = d2.y[r];
  }
  // Both sets at once, every degree in its own row.
  std::vector<double> a(2 * kp1 * kp1), s(2 * kp1), pts(2 * m), rec(2 * kp1), cd(kp1), z(2 * m);
  mt_cheby::cheby_12(&one, &m, &m, &kp1, &kp1, &one, &two, d1.x.data(), y.data(), d1.w.data(),
                     &d1.xmin, &d1.xmax, &nq, q.data(), pts.data(), rec.data(), a.data(), s.data(),
                     cd.data(), z.data(), &st);
  ASSERT_EQ(st, 0);
  for (int i = nq; i <= kp1; ++i) {
    EXPECT_EQ(s[2 * (i - 1)], s1[i - 1]) << i;
    EXPECT_EQ(s[2 * (i - 1) + 1], s2[i - 1]) << i;
    for (int j = 1; j <= kp1; ++j) {
      // In the two-set layout, set s of degree i-1 sits at s + 2(i-1) + 2 kp1 (j-1). Its results
      // must match the one-set runs exactly.
      EXPECT_EQ(a[0 + 2 * (i - 1) + 2 * kp1 * (j - 1)], a1[(i - 1) + kp1 * (j - 1)])
          << i << "," << j;
      EXPECT_EQ(a[1 + 2 * (i - 1) + 2 * kp1 * (j - 1)], a2[(i - 1) + kp1 * (j - 1)])
          << i << "," << j;
    }
  }
  // Row step 0: every degree accumulates into row 1, which ends with the
  // highest fit.
  const int zero = 0;
  std::vector<double> arow(kp1, -1.0), srow(kp1);
  // Row step 0 with one row: every degree overwrites that same row, so it ends holding the degree
  // kp1-1 fit.
  mt_cheby::cheby_12(&one, &m, &m, &kp1, &one, &zero, &one, d1.x.data(), d1.y.data(), d1.w.data(),
                     &d1.xmin, &d1.xmax, &nq, q.data(), pts.data(), rec.data(), arow.data(),
                     srow.data(), cd.data(), z.data(), &st);
  for (int j = 1; j <= kp1; ++j) EXPECT_EQ(arow[j - 1], a1[(kp1 - 1) + kp1 * (j - 1)]) << j;
}

TEST(KernelLsq, DegreesBeyondTheWeightedPointsHaveZeroResidualMeasure) {
  // Four weighted points determine degrees 0..3; the sweep goes to 6.
  lsq_data d = make_data(7, 0.0, 2.0, 9, 0.0, false);
  // Only points 0, 2, 4 and 6 keep weight: four points, enough for degree 3.
  d.w[1] = d.w[3] = d.w[5] = 0.0;
  std::vector<double> a, s;
  int st;
  run_lsq(d, 7, {1.0}, a, s, st);
  ASSERT_EQ(st, 0);
  // From degree 3 on, the free coefficients reach the weighted points, so the measure must be
  // exactly 0.
  for (int i = 4; i <= 7; ++i) {
    EXPECT_EQ(s[i - 1], 0.0) << "degree " << i - 1;
    // The cubic interpolates the four weighted points; higher rows are finite.
    for (int j = 1; j <= 7; ++j)
      EXPECT_TRUE(std::isfinite(a[(i - 1) + 7 * (j - 1)])) << i << "," << j;
  }
  for (int r : {0, 2, 4, 6}) {
    // &a[3] with stride 7 walks row 4 of the column-major array, which is the cubic; it must
    // interpolate the four weighted points.
    EXPECT_NEAR(double(series_at(&a[3], 4, d.xmin, d.xmax, d.x[r], 0, 7)), d.y[r], 1e-12) << r;
  }
}

// ---- calc_poly ---------------------------------------------------------------

// Result of one calc_poly call with nrows = kplus1.
struct fit_result {
  int ifail = -1;
  int np1 = -1;
  std::vector<double> a, s;
  // The number of rows is recovered as a.size() / s.size(), which is kplus1 because nrows =
  // kplus1.
  double at(int i, int j) const { return a[(i - 1) + (j - 1) * (a.size() / s.size())]; }
};

fit_result run_fit(const lsq_data& d, int kplus1, const constraint_set& k) {
  const int m = static_cast<int>(d.x.size());
  const int mf = static_cast<int>(k.xf.size());
  int pmax = 1;
  for (int p : k.ip) pmax = std::max(pmax, p + 1);
  const int np1 = conditions(k) + 1;
  // 2*np1 plus the larger of the refinement's work size and 4m + 3kplus1. For m = 120 and kplus1 =
  // 14, the second term is 522.
  const int lwrk = 2 * np1 + std::max(8 * np1 + 5 * pmax + mf - 3, 4 * m + 3 * kplus1);
  // The same integer workspace size as cheby_10 takes, two entries plus two per constraint point.
  const int liwrk = 2 + 2 * mf;
  const int lyf = static_cast<int>(k.yf.size());
  std::vector<double> wrk(lwrk);
  std::vector<int> iwrk(liwrk);
  fit_result f;
  f.a.assign(kplus1 * kplus1, -777.0);
  f.s.assign(kplus1, -777.0);
  // np1 is an output here; it keeps -1 unless calc_poly sets it.
  mt_cheby::calc_poly(&m, &kplus1, &kplus1, &d.xmin, &d.xmax, d.x.data(), d.y.data(), d.w.data(),
                      &mf, k.xf.data(), k.yf.data(), &lyf, k.ip.data(), f.a.data(), f.s.data(),
                      &f.np1, wrk.data(), &lwrk, iwrk.data(), &liwrk, &f.ifail);
  return f;
}

std::vector<prescription> prescriptions(const constraint_set& k) {
  std::vector<prescription> p;
  int pos = 0;
  for (size_t i = 0; i < k.xf.size(); ++i) {
    // Walks yf in its flattened order, so each value is paired with its point and derivative
    // order.
    for (int r = 0; r <= k.ip[i]; ++r) p.push_back({k.xf[i], r, k.yf[pos++]});
  }
  return p;
}

TEST(KernelFit, EveryDegreeKeepsThePrescriptionsAndIsTheConstrainedOptimum) {
  const double xmin = 1000.0, xmax = 1600.0;
  for (bool sorted : {false, true}) {
    const lsq_data d = make_data(120, xmin, xmax, 31, 0.1, false, sorted);
    const constraint_set cases[] = {
        {"value and slope at both ends", {xmin, xmax}, {1, 1}, {0.1, 0.004, 1.2, -0.002}},
        {"one value", {1300.0}, {0}, {0.75}},
        {"values only", {xmin, 1250.0, xmax}, {0, 0, 0}, {0.2, 1.0, 1.3}},
        {"one point, three orders", {1400.0}, {2}, {0.4, -0.01, 1e-4}},
        {"interior slope and end value", {1100.0, xmax}, {1, 0}, {0.9, 0.003, 1.0}},
    };
    for (const constraint_set& k : cases) {
      // conditions + 1 is the smallest kplus1 with a free coefficient; 14 leaves several free
      // degrees.
      for (int kplus1 : {conditions(k) + 1, 14}) {
        const fit_result f = run_fit(d, kplus1, k);
        const std::string name =
            std::string(k.name) + ", kplus1 " + std::to_string(kplus1) + (sorted ? ", sorted" : "");
        ASSERT_EQ(f.ifail, 0) << name;
        const int n = conditions(k);
        ASSERT_EQ(f.np1, n + 1) << name;
        // Rows 1..n have at most n-1 degree, too low to meet n conditions, and their measures must
        // stay untouched.
        for (int i = 1; i <= n; ++i) EXPECT_EQ(f.s[i - 1], -777.0) << name << " row " << i;
        const int mw = weighted_points(d);
        for (int i = n + 1; i <= kplus1; ++i) {
          std::vector<double> row(kplus1);
          for (int j = 1; j <= kplus1; ++j) row[j - 1] = f.at(i, j);
          for (int j = i + 1; j <= kplus1; ++j) EXPECT_EQ(row[j - 1], 0.0) << name << " row " << i;
          const double size = coef_size(row.data(), i);
          for (const prescription& p : prescriptions(k)) {
            // The allowed error grows with the derivative's chain-rule factor and with i^2.
            const double g = std::pow(2.0 / (xmax - xmin), p.order) * (1 + i * i);
            EXPECT_NEAR(double(series_at(row.data(), i, xmin, xmax, p.xf, p.order)), p.value,
                        4e-15 * g * std::max(size, 1.0))
                << name << " row " << i << " at " << p.xf << " order " << p.order;
          }
          const std::vector<ld> want =
              constrained_lsq(i, xmin, xmax, d.x, d.y, d.w, prescriptions(k));
          for (int j = 1; j <= i; ++j) {
            EXPECT_NEAR(row[j - 1], double(want[j - 1]), 1e-12 * std::max(size, 1.0))
                << name << " row " << i << " coef " << j;
          }
          // The n conditions fix n coefficients, so row i has i - n free ones and mw - (i - n)
          // degrees of freedom.
          EXPECT_NEAR(f.s[i - 1], rms_residual(want, d, mw - (i - n)), 1e-12)
              << name << " s row " << i;
        }
      }
    }
  }
}

TEST(KernelFit, PolynomialDataAreReproducedFromItsDegreeOn) {
  const double xmin = -50.0, xmax = 30.0;
  const int e = 7;
  const std::vector<double> poly = {0.8, -1.5, 0.7, 0.25, -0.3, 0.12, 0.05, -0.02};
  lsq_data d = make_data(90, xmin, xmax, 41, 0.05, false);
  // The data lie exactly on a degree-7 series, and the end prescriptions below come from the same
  // series.
  for (size_t r = 0; r < d.x.size(); ++r)
    d.y[r] = double(series_at(poly.data(), e + 1, xmin, xmax, d.x[r]));
  constraint_set k{"ends", {xmin, xmax}, {1, 1}, {}};
  for (double xf : k.xf) {
    k.yf.push_back(double(series_at(poly.data(), e + 1, xmin, xmax, xf, 0)));
    k.yf.push_back(double(series_at(poly.data(), e + 1, xmin, xmax, xf, 1)));
  }
  const int kplus1 = 13;
  const fit_result f = run_fit(d, kplus1, k);
  ASSERT_EQ(f.ifail, 0);
  for (int i = e + 1; i <= kplus1; ++i) {
    for (int j = 1; j <= kplus1; ++j) {
      const double want = j <= e + 1 ? poly[j - 1] : 0.0;
      // From row e + 1 = 8 on, the fit must return poly itself, with zeros past coefficient 8.
      EXPECT_NEAR(f.at(i, j), want, 1e-14) << "row " << i << " coef " << j;
    }
    EXPECT_LT(f.s[i - 1], 1e-14) << "row " << i;
  }
  // Below degree e the data cannot be met.
  EXPECT_GT(f.s[e - 1], 1e-6);
}

TEST(KernelFit, ZeroWeightPointChangesNeitherFitsNorMeasures) {
  // make_data gives zero weight with probability zero_fraction 0 here; point 20 is then given zero
  // weight by hand.
  lsq_data d = make_data(50, 0.0, 10.0, 51, 0.0, false);
  d.w[20] = 0.0;
  const constraint_set k{"ends", {0.0, 10.0}, {1, 1}, {0.0, 1.0, 0.5, 0.0}};
  const fit_result f1 = run_fit(d, 10, k);
  d.y[20] = -3e5;
  const fit_result f2 = run_fit(d, 10, k);
  ASSERT_EQ(f1.ifail, 0);
  // The whole arrays are compared, including the untouched sentinel rows below n + 1.
  EXPECT_EQ(f1.a, f2.a);
  EXPECT_EQ(f1.s, f2.s);
}

TEST(KernelFit, ResidualMeasureIsZeroOnceFreeCoefficientsReachTheWeightedPoints) {
  lsq_data d = make_data(6, 0.0, 1.0, 61, 0.0, false);
  // The ends prescribe value and slope, 4 conditions, so row i has i - 4 free coefficients.
  d.w[2] = 0.0;  // five weighted points
  const constraint_set k{"ends", {0.0, 1.0}, {1, 1}, {1.0, 0.0, 2.0, 0.0}};
  const fit_result f = run_fit(d, 12, k);
  ASSERT_EQ(f.ifail, 0);
  for (int i = 5; i <= 12; ++i) {
    // Example: for i = 9 there are 5 free coefficients for 5 weighted points, leaving 0 degrees of
    // freedom; rows 5 to 8 keep a positive measure.
    if (i - 4 >= 5) {
      EXPECT_EQ(f.s[i - 1], 0.0) << "row " << i;
    } else {
      EXPECT_GT(f.s[i - 1], 0.0) << "row " << i;
    }
  }
}

TEST(KernelFit, ArgumentsBreakingThePreconditionsAreRefused) {
  const lsq_data good = make_data(20, 0.0, 1.0, 71, 0.0, false);
  const constraint_set ends{"ends", {0.0, 1.0}, {1, 1}, {1.0, 0.0, 2.0, 0.0}};
  struct Case {
    const char* name;
    lsq_data d;
    constraint_set k;
    int kplus1;
  };
  lsq_data no_weight = good;
  for (double& w : no_weight.w) w = 0.0;
  lsq_data outside = good;
  // 1.5 lies outside [0, 1].
  outside.x[4] = 1.5;
  lsq_data empty_interval = good;
  empty_interval.xmax = empty_interval.xmin;
  lsq_data no_points = good;
  no_points.x.clear();
  no_points.y.clear();
  no_points.w.clear();
  // No points at all, so m is 0.
  no_points.x.reserve(1);
  // Each case breaks exactly one precondition. "kplus1 below np1" asks for 4 rows when the ends
  // need np1 = 5.
  const Case cases[] = {
      {"no weighted point", no_weight, ends, 8},
      {"abscissa outside", outside, ends, 8},
      {"empty interval", empty_interval, ends, 8},
      {"no points", no_points, ends, 8},
      {"kplus1 below np1", good, ends, 4},
      {"repeated constraint abscissa", good, {"rep", {0.5, 0.5}, {0, 0}, {1.0, 1.0}}, 8},
      {"constraint outside", good, {"out", {1.2}, {0}, {1.0}}, 8},
      {"negative order", good, {"neg", {0.5}, {-1}, {}}, 8},
      {"no constraint", good, {"none", {}, {}, {}}, 8},
  };
  for (const Case& c : cases) {
    const fit_result f = run_fit(c.d, c.kplus1, c.k);
    // Refusal is failure 1, with np1 and a left exactly as they were passed.
    EXPECT_EQ(f.ifail, 1) << c.name;
    EXPECT_EQ(f.np1, -1) << c.name;
    for (double v : f.a) EXPECT_EQ(v, -777.0) << c.name;
  }
}

TEST(KernelFit, UnbuildableConstraintPolynomialsGiveFailureSeven) {
  const lsq_data d = make_data(30, 0.0, 1.0, 91, 0.0, false);
  for (const constraint_set* k : {&clustered_q, &clustered_p}) {
    // The clustered sets that make cheby_10 fail give failure 7 here.
    const fit_result f = run_fit(d, 16, *k);
    EXPECT_EQ(f.ifail, 7) << k->name;
    // np1 is set before the constraint polynomials fail, while a and s stay untouched.
    EXPECT_EQ(f.np1, conditions(*k) + 1) << k->name;
    for (double v : f.a) EXPECT_EQ(v, -777.0) << k->name;
    for (double v : f.s) EXPECT_EQ(v, -777.0) << k->name;
  }
}

TEST(KernelFit, ConcurrentCallsWithSeparateArraysAgree) {
  const lsq_data d = make_data(400, 0.0, 3.0, 81, 0.1, false);
  const constraint_set k{"ends", {0.0, 3.0}, {1, 1}, {0.2, 1.0, 0.4, -1.0}};
  // The serial result is the reference for both threads.
  const fit_result serial = run_fit(d, 20, k);
  fit_result r1, r2;
  // Each thread writes only its own result, and run_fit builds all its arrays locally. d and k are
  // only read, and the results are compared only after both joins.
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) r1 = run_fit(d, 20, k);
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) r2 = run_fit(d, 20, k);
  });
  t1.join();
  t2.join();
  // Concurrent calls must give bit-identical fits and measures.
  EXPECT_EQ(r1.a, serial.a);
  EXPECT_EQ(r2.a, serial.a);
  EXPECT_EQ(r1.s, serial.s);
}

}  // namespace
