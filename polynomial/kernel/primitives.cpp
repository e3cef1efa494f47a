// Chebyshev series primitives of the least-squares kernel: the machine
// constants, normalisation, evaluation, derivative and the transform from
// values at the Chebyshev-Lobatto points to coefficients. Vectors are 1-based
// through cheby_kernel::at; strided series hold coefficient j at
// coef[(j - 1) * stride].
#include <cmath>

#include "polynomial/kernel/util.h"
#include "polynomial/mt_cheby.h"

using cheby_kernel::at;

// The kernel's convergence and negligibility tests are calibrated on these
// exact decimal values, a few units in the last place above 2^-53 and
// 2^-1022; the powers of two themselves would shift its pass decisions.
double mt_cheby::get_eta() { return 1.11022302462516e-16; }

double mt_cheby::get_safe_range() { return 2.22507385850721e-308; }

void mt_cheby::cheby_3(const double* xmin, const double* xmax, const double* x, double* u) {
  // Two differences first: both ends then map to exactly -1 and +1.
  *u = ((*x - *xmin) - (*xmax - *x)) / (*xmax - *xmin);
}

void mt_cheby::cheby_6(const int* ncoef, const double* coef, const int* stride,
                       const int* /*length*/, const double* u, double* value) {
  const int n = *ncoef;
  const int inc = *stride;
  const double half_c1 = coef[0] * 0.5;
  if (n <= 1) {
    *value = half_c1;
    return;
  }
  const double uu = *u;
  double d1 = 0.0;
  double d2 = 0.0;
  // Near the ends the plain recurrence loses accuracy through 2u - 2 and
  // 2u + 2 being formed from u; the outer forms carry differences of
  // successive terms instead, driven by F = 2 -/+ 2u, which is small there.
  if (uu > 0.5) {
    const double f = 2.0 - (uu + uu);
    for (int j = n; j >= 2; --j) {
      d1 = coef[(j - 1) * inc] + d1 - d2 * f;
      d2 = d1 + d2;
    }
    *value = half_c1 + d1 - f * d2 * 0.5;
  } else if (uu >= -0.5) {
    const double f = uu + uu;
    for (int j = n; j >= 2; --j) {
      const double t = d2;
      d2 = d1;
      d1 = coef[(j - 1) * inc] - t + d2 * f;
    }
    *value = half_c1 - d2 + f * d1 * 0.5;
  } else {
    const double f = uu + uu + 2.0;
    for (int j = n; j >= 2; --j) {
      d1 = coef[(j - 1) * inc] - d1 + d2 * f;
      d2 = d1 - d2;
    }
    *value = half_c1 - d1 + f * d2 * 0.5;
  }
}

void mt_cheby::cheby_11(const int* ncoef, const double* xmin, const double* xmax,
                        const double* coef, const int* stride, const int* length, const double* x,
                        double* value, int* status) {
  if (*ncoef < 1 || *stride < 1 || *length < (*ncoef - 1) * *stride + 1 || *xmax <= *xmin) {
    *status = 1;
    return;
  }
  if (*x > *xmax || *x < *xmin) {
    *status = 2;
    return;
  }
  *status = 0;
  double u;
  cheby_3(xmin, xmax, x, &u);
  cheby_6(ncoef, coef, stride, length, &u, value);
}

void mt_cheby::cheby_7(const int* ncoef, const double* xmin, const double* xmax, const double* coef,
                       const int* stride, const int* /*length*/, double* value_left, double* dcoef,
                       const int* dstride, const int* /*dlength*/) {
  const int n = *ncoef;
  const int inc = *stride;
  const int dinc = *dstride;
  const double g = 2.0 / (*xmax - *xmin);
  // d_{k-1} = d_{k+1} + 2k c_k, k = N-1..1, with d_N = d_{N-1} = 0. Each
  // position is read (c_k) before g d_k is stored there, so dcoef may alias
  // coef with the same stride.
  double d_next = 0.0;  // d_{k+1}
  double d_cur = 0.0;   // d_k
  double alt = 0.0;     // c_k - c_{k+1} + c_{k+2} - ...
  for (int k = n - 1; k >= 1; --k) {
    const double ck = coef[k * inc];
    const double d_prev = d_next + (2 * k) * ck;
    alt = ck - alt;
    dcoef[k * dinc] = g * d_cur;
    d_next = d_cur;
    d_cur = d_prev;
  }
  const double c0 = coef[0];
  dcoef[0] = g * d_cur;
  *value_left = c0 * 0.5 - alt;
}

void mt_cheby::cheby_1(const int* npts, const double* fval, double* coef, int* status) {
  *status = 0;
  const int n = *npts;
  if (n == 2) {
    at(coef, 1) = at(fval, 1) + at(fval, 2);
    at(coef, 2) = (at(fval, 1) - at(fval, 2)) * 0.5;
    return;
  }
  const int kk = n - 1;
  const double h = pi * 0.5 / kk;
  const double f1 = at(fval, 1);
  const double fh = at(fval, n) * 0.5;
  // c(j) = (2/K) sum'' fval(r) cos(pi (j-1)(r-1)/K) by a backward
  // recurrence over fval(N-1)..fval(2); the form follows the angle so that
  // the multiplier F stays small where 2 cos(theta) is close to +-2.
  for (int j = 1; j <= n; ++j) {
    const int k = j - 1;
    if (3 * k > 2 * kk) {
      const double sn = std::sin(h * (kk - k));
      const double f = 4.0 * sn * sn;
      double a = fh;
      double b = fh;
      for (int r = n - 1; r >= 2; --r) {
        a = at(fval, r) - a + f * b;
        b = a - b;
      }
      at(coef, j) = (f1 - 2.0 * a + f * b) / kk;
    } else if (3 * k >= kk) {
      const double f = 2.0 * std::sin(h * (kk - 2 * k));
      double t = 0.0;
      double b = fh;
      for (int r = n - 1; r >= 2; --r) {
        const double t_old = t;
        t = b;
        b = at(fval, r) - t_old + f * t;
      }
      at(coef, j) = (f1 - 2.0 * t + f * b) / kk;
    } else {
      const double sn = std::sin(h * k);
      const double f = 4.0 * sn * sn;
      double a = fh;
      double b = fh;
      for (int r = n - 1; r >= 2; --r) {
        a = at(fval, r) + a - f * b;
        b = b + a;
      }
      at(coef, j) = (f1 + 2.0 * a - f * b) / kk;
    }
  }
  at(coef, n) = at(coef, n) * 0.5;
}
