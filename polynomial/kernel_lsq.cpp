// Weighted least-squares fits of every degree by multiples of a fixed
// polynomial q, in one sweep over polynomials orthogonal on the weighted
// points, each held as Chebyshev coefficients so that every fit comes out
// directly as a series. Arrays are 1-based and column-major through
// cheby_kernel::at: y and z are nsets x points, pts 2 x points, rec
// 2 x kplus1, a nsets x nrows x kplus1, s nsets x kplus1.
#include <cmath>

#include "polynomial/kernel_util.h"
#include "polynomial/mt_cheby.h"

using cheby_kernel::at;

void mt_cheby::cheby_12(const int* mfirst, const int* mlast, const int* /*mtot*/,
                        const int* kplus1, const int* nrows, const int* rowstep,
                        const int* nsets, const double* x, const double* y, const double* w,
                        const double* xmin, const double* xmax, const int* nq,
                        const double* qcoef, double* pts, double* rec, double* a, double* s,
                        double* cdiag, double* z, int* status) {
  const int kp1 = *kplus1;
  const int nset = *nsets;
  const int nr = *nrows;
  const int step = *rowstep;
  const int deg_q = *nq - 1;

  // rec(1, .) is the current basis polynomial P_i with leading coefficient
  // 1; rec(2, j + 1) is coefficient j of P_{i-1}, rec(2, 1) a scratch slot.
  if (*nq != 1) {
    const double lead = at(qcoef, *nq);
    if (lead == 0.0) {
      *status = 4;
      return;
    }
    for (int j = 1; j <= *nq; ++j) {
      at(rec, 2, 1, j) = at(qcoef, j) / lead;
      at(rec, 2, 2, j) = 0.0;
    }
  }

  int mweighted = 0;
  for (int r = *mfirst; r <= *mlast; ++r) {
    if (at(w, r) != 0.0) ++mweighted;
    for (int l = 1; l <= nset; ++l) at(z, nset, l, r) = at(w, r) * at(y, nset, l, r);
    cheby_3(xmin, xmax, &at(x, r), &at(pts, 2, 1, r));
  }

  int prow = deg_q * step + 1;
  double beta = 0.0;
  double prevnorm = 1.0;
  for (int j = 1; j <= kp1; ++j) {
    at(cdiag, j) = 0.0;
    for (int l = 1; l <= nset; ++l) at(a, nset, nr, l, prow, j) = 0.0;
  }

  const int two = 2;
  double c[10];
  for (int i = *nq; i <= kp1; ++i) {
    const int row = (i - 1) * step + 1;
    if (i != kp1) {
      if (step != 0) {
        for (int j = i + 1; j <= kp1; ++j) {
          for (int l = 1; l <= nset; ++l) at(a, nset, nr, l, row, j) = 0.0;
        }
      }
      at(rec, 2, 1, i + 1) = 0.0;
      at(rec, 2, 2, i + 1) = 0.0;
    }

    double sumx = 0.0;
    double norm = 0.0;
    for (int l = 1; l <= nset; ++l) c[l - 1] = 0.0;
    at(rec, 2, 1, i) = 1.0;
    if (kp1 > 1) at(rec, 2, 2, 1) = at(rec, 2, 1, 2);

    // Every basis value comes from the coefficients of P_i rather than from
    // running the recurrence on point values, which would drift.
    for (int r = *mfirst; r <= *mlast; ++r) {
      if (at(w, r) == 0.0) continue;
      const double u = at(pts, 2, 1, r);
      double p;
      if (i == 1) {
        p = 0.5 * at(rec, 2, 1, 1);
      } else {
        cheby_6(&i, rec, &two, kplus1, &u, &p);
      }
      const double v = at(w, r) * p;
      at(pts, 2, 2, r) = v;
      norm = norm + v * v;
      for (int l = 1; l <= nset; ++l) c[l - 1] = c[l - 1] + v * at(z, nset, l, r);
      sumx = sumx + v * v * u;
    }

    double alpha;
    if (norm != 0.0) {
      for (int l = 1; l <= nset; ++l) c[l - 1] = c[l - 1] / norm;
      if (i != *nq) beta = norm / prevnorm;
      alpha = 2.0 * sumx / norm;
    } else {
      // P_i vanishes at every weighted point: the points determine no more
      // degrees. Its coefficient is 0, so the fit stays the previous one,
      // and the recurrence goes on from 2u P_i without dividing by zero.
      for (int l = 1; l <= nset; ++l) c[l - 1] = 0.0;
      beta = 0.0;
      alpha = 0.0;
    }

    // Residual data after this degree, and the residual measure.
    const int dof = mweighted - (i - deg_q);
    for (int l = 1; l <= nset; ++l) {
      double ss = 0.0;
      for (int r = *mfirst; r <= *mlast; ++r) {
        if (at(w, r) == 0.0) continue;
        double& zr = at(z, nset, l, r);
        zr = zr - c[l - 1] * at(pts, 2, 2, r);
        ss = ss + zr * zr;
      }
      at(s, nset, l, i) = dof > 0 ? std::sqrt(ss / dof) : 0.0;
    }

    // Add c P_i to the fits and step the basis to P_{i+1} = (2u - alpha) P_i
    // - beta P_{i-1} in coefficient space: 2u T_k = T_{k+1} + T_{k-1}.
    bool stopped = false;
    for (int j = 1; j <= i; ++j) {
      const double t = at(rec, 2, 1, j);
      if (norm != 0.0) at(cdiag, j) = at(cdiag, j) + t * t / norm;
      for (int l = 1; l <= nset; ++l) {
        at(a, nset, nr, l, row, j) = at(a, nset, nr, l, prow, j) + c[l - 1] * t;
      }
      if (j == kp1) {
        stopped = true;
        break;
      }
      at(rec, 2, 1, j) = at(rec, 2, 1, j + 1) + at(rec, 2, 2, j) - alpha * t -
                         beta * at(rec, 2, 2, j + 1);
      at(rec, 2, 2, j + 1) = t;
    }
    if (!stopped) {
      if (norm != 0.0) prevnorm = norm;
      prow = row;
    }
  }

  for (int j = 1; j <= kp1; ++j) at(cdiag, j) = 1.0 / std::sqrt(at(cdiag, j));
  *status = 0;
}
