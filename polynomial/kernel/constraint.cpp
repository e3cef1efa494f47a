// One pass of the two constraint polynomials of the least-squares kernel:
// the Hermite interpolant of the prescribed values and derivatives, built in
// Newton form with confluent divided differences, and the multiplier that
// vanishes at every constraint abscissa to the prescribed multiplicity.
// Vectors are 1-based through cheby_kernel::at.
#include <cmath>

#include "polynomial/kernel/util.h"
#include "polynomial/mt_cheby.h"

using cheby_kernel::at;

void mt_cheby::cheby_2(const int* mf, const double* uf, const int* ip, const int* npts,
                       double* coef, double* fval) {
  const double hi = 0.0625 / get_safe_range();
  const double lo = 0.0625 * hi;
  const double eps = get_eta();
  const int n = *npts;
  const int kk = n - 1;
  const double h = pi / (2 * kk);
  for (int j = 1; j <= n; ++j) at(fval, j) = 1.0;

  // The product is formed at the Lobatto points factor by factor; high
  // multiplicities would underflow, so after every factor the values are
  // brought back into [lo, hi] by exact powers of 16.
  double amax = 0.0;
  for (int i = 1; i <= *mf; ++i) {
    const double ui = at(uf, i);
    for (int rep = 0; rep <= at(ip, i); ++rep) {
      amax = 0.0;
      for (int j = 1; j <= n; ++j) {
        at(fval, j) = at(fval, j) * (std::sin(h * (kk - 2 * (j - 1))) - ui);
        amax = std::fmax(amax, std::fabs(at(fval, j)));
      }
      for (;;) {
        double sc = 1.0;
        if (amax > hi) sc = 0.0625;
        if (amax < lo) sc = 16.0;
        if (sc == 1.0) break;
        amax = amax * sc;
        for (int j = 1; j <= n; ++j) at(fval, j) = at(fval, j) * sc;
      }
    }
  }

  // Values that are rounding noise next to the largest (a Lobatto point on
  // a constraint abscissa) become exact zeros; then the smallest kept value
  // is brought below 1 so that the transform works on moderate numbers.
  double rmin = hi;
  for (int j = 1; j <= n; ++j) {
    const double r = std::fabs(at(fval, j)) / amax;
    if (r <= eps) {
      at(fval, j) = 0.0;
    } else {
      rmin = std::fmin(rmin, r);
    }
  }
  rmin = rmin * amax;
  double sc = 1.0;
  while (rmin >= 1.0) {
    rmin = rmin * 0.0625;
    sc = sc * 0.0625;
  }
  for (int j = 1; j <= n; ++j) at(fval, j) = at(fval, j) * sc;

  int status;
  cheby_1(npts, fval, coef, &status);

  // Leading coefficient to a power of two, so that the normalisation itself
  // adds no rounding to it.
  const int e = static_cast<int>(std::log(std::fabs(at(coef, n))) / std::log(2.0));
  const double p2 = std::ldexp(1.0, e);
  const double g = p2 / at(coef, n);
  at(coef, n) = p2;
  for (int j = 1; j <= n - 1; ++j) at(coef, j) = at(coef, j) * g;
}

void mt_cheby::cheby_4(const int* /*mf*/, const double* uf, const int* ip, const int* /*n*/,
                       const int* order, const double* newton, const int* ndone, const double* unew,
                       const int* pos, const double* cnew, const int* rank, double* result,
                       double* row) {
  const int steps = *ndone - *rank + 1;
  at(row, 1) = *cnew;
  if (*pos != 1) {
    // Walk the nodes already in the table, point by point in the chosen
    // order, each point repeated ip + 1 times.
    int t = 0;
    for (int q = 1; t < steps; ++q) {
      const int point = at(order, q);
      const double dz = at(uf, point) - *unew;
      for (int rep = 0; rep <= at(ip, point) && t < steps; ++rep) {
        ++t;
        if (*rank == 1) {
          at(row, t + 1) = (at(newton, t) - at(row, t)) / dz;
        } else {
          // row(t + 1) still holds the difference of the previous rank.
          at(row, t + 1) = (at(row, t + 1) - at(row, t)) / dz;
        }
      }
    }
  }
  *result = at(row, steps + 1);
}

void mt_cheby::cheby_5(const int* mf, const double* xmin, const double* xmax, const double* uf,
                       const double* cond, const int* ip, const int* n, double* coef, int* order,
                       int* start, double* scaled, double* fval, double* newton) {
  const int npoint = *mf;
  const int ncond = *n;
  const double h = (*xmax - *xmin) / 2.0;

  // A derivative of order r in x becomes the divided difference over r + 1
  // copies of the node in u: times h^r / r!, built as a running product.
  int next = 1;
  for (int i = 1; i <= npoint; ++i) {
    at(order, i) = i;
    at(start, i) = next;
    at(scaled, next) = at(cond, next);
    double factor = 1.0;
    for (int r = 1; r <= at(ip, i); ++r) {
      factor = factor * (h / r);
      at(scaled, next + r) = at(cond, next + r) * factor;
    }
    next += at(ip, i) + 1;
  }

  // Newton form; fval serves as the divided-difference row. The next point
  // is the one with the smallest first divided difference (earliest on ties),
  // which keeps the coefficients of the form small.
  double* row = fval;
  int ndone = 0;
  int rank1 = 1;
  for (int pos = 1; pos <= npoint && ndone < ncond; ++pos) {
    int chosen = pos;
    double best = 0.0;
    for (int c = pos; c <= npoint; ++c) {
      const int point = at(order, c);
      double cand;
      cheby_4(mf, uf, ip, n, order, newton, &ndone, &at(uf, point), &pos,
              &at(scaled, at(start, point)), &rank1, &cand, row);
      if (c == pos || std::fabs(cand) < std::fabs(best)) {
        best = cand;
        chosen = c;
      }
    }
    at(newton, ndone + 1) = best;
    const int swap = at(order, pos);
    at(order, pos) = at(order, chosen);
    at(order, chosen) = swap;

    const int point = at(order, pos);
    for (int r = 1; r <= at(ip, point) + 1; ++r) {
      cheby_4(mf, uf, ip, n, order, newton, &ndone, &at(uf, point), &pos,
              &at(scaled, at(start, point) + r - 1), &r, &at(newton, ndone + 1), row);
      ++ndone;
      if (ndone == ncond) break;
    }
  }

  // Values of the Newton form at the n Lobatto points (descending), nested
  // from the last node back to the first.
  const int npts = ncond;
  for (int j = 1; j <= npts; ++j) {
    const double sj = std::sin(pi * (npts - 1 - 2 * (j - 1)) / (2 * npts - 2));
    double value = at(newton, npts);
    int kk = npts;
    for (int pos = npoint; pos >= 1; --pos) {
      const int point = at(order, pos);
      int mult = at(ip, point) + 1;
      if (pos == npoint) mult -= 1;
      for (int rep = 0; rep < mult; ++rep) {
        kk = kk - 1;
        value = value * (sj - at(uf, point)) + at(newton, kk);
      }
    }
    at(fval, j) = value;
  }

  int status;
  cheby_1(&npts, fval, coef, &status);
}
