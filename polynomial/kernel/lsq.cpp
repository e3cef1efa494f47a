// Weighted least-squares fits of every degree by multiples of a fixed
// polynomial q, in one sweep over polynomials orthogonal on the weighted
// points, each held as Chebyshev coefficients so that every fit comes out
// directly as a series. Arrays are 1-based and column-major through
// cheby_kernel::at: y and z are nsets x points, pts 2 x points, rec
// 2 x kplus1, a nsets x nrows x kplus1, s nsets x kplus1.
#include <cmath>

#include "polynomial/kernel/util.h"
#include "polynomial/mt_cheby.h"

using cheby_kernel::at;

namespace {

// Values of the series coef(1..n) (stride 2, n >= 2) at four abscissae
// that all take the same form of cheby_6's recurrence, advanced in step so
// that the four dependency chains overlap. Each lane performs exactly
// cheby_6's operations for its abscissa.
enum clenshaw_form { NEAR_PLUS_ONE, MIDDLE, NEAR_MINUS_ONE };

clenshaw_form form_of(double u) {
  if (u > 0.5) return NEAR_PLUS_ONE;
  if (u >= -0.5) return MIDDLE;
  return NEAR_MINUS_ONE;
}

// Four lanes, each with its own two recurrence values held in registers.
struct lanes4 {
  double a, b, c, d;
};

void clenshaw_lanes(clenshaw_form form, int n, const double* coef, const double* u, double* value) {
  lanes4 d1{0.0, 0.0, 0.0, 0.0};
  lanes4 d2{0.0, 0.0, 0.0, 0.0};
  const double half_c1 = coef[0] * 0.5;
  if (form == NEAR_PLUS_ONE) {
    const lanes4 f{2.0 - (u[0] + u[0]), 2.0 - (u[1] + u[1]), 2.0 - (u[2] + u[2]),
                   2.0 - (u[3] + u[3])};
    for (int j = n; j >= 2; --j) {
      const double cj = coef[2 * (j - 1)];
      d1.a = cj + d1.a - d2.a * f.a;
      d1.b = cj + d1.b - d2.b * f.b;
      d1.c = cj + d1.c - d2.c * f.c;
      d1.d = cj + d1.d - d2.d * f.d;
      d2.a = d1.a + d2.a;
      d2.b = d1.b + d2.b;
      d2.c = d1.c + d2.c;
      d2.d = d1.d + d2.d;
    }
    value[0] = half_c1 + d1.a - f.a * d2.a * 0.5;
    value[1] = half_c1 + d1.b - f.b * d2.b * 0.5;
    value[2] = half_c1 + d1.c - f.c * d2.c * 0.5;
    value[3] = half_c1 + d1.d - f.d * d2.d * 0.5;
  } else if (form == MIDDLE) {
    const lanes4 f{u[0] + u[0], u[1] + u[1], u[2] + u[2], u[3] + u[3]};
    for (int j = n; j >= 2; --j) {
      const double cj = coef[2 * (j - 1)];
      const lanes4 t = d2;
      d2 = d1;
      d1.a = cj - t.a + d2.a * f.a;
      d1.b = cj - t.b + d2.b * f.b;
      d1.c = cj - t.c + d2.c * f.c;
      d1.d = cj - t.d + d2.d * f.d;
    }
    value[0] = half_c1 - d2.a + f.a * d1.a * 0.5;
    value[1] = half_c1 - d2.b + f.b * d1.b * 0.5;
    value[2] = half_c1 - d2.c + f.c * d1.c * 0.5;
    value[3] = half_c1 - d2.d + f.d * d1.d * 0.5;
  } else {
    const lanes4 f{u[0] + u[0] + 2.0, u[1] + u[1] + 2.0, u[2] + u[2] + 2.0, u[3] + u[3] + 2.0};
    for (int j = n; j >= 2; --j) {
      const double cj = coef[2 * (j - 1)];
      d1.a = cj - d1.a + d2.a * f.a;
      d1.b = cj - d1.b + d2.b * f.b;
      d1.c = cj - d1.c + d2.c * f.c;
      d1.d = cj - d1.d + d2.d * f.d;
      d2.a = d1.a - d2.a;
      d2.b = d1.b - d2.b;
      d2.c = d1.c - d2.c;
      d2.d = d1.d - d2.d;
    }
    value[0] = half_c1 - d1.a + f.a * d2.a * 0.5;
    value[1] = half_c1 - d1.b + f.b * d2.b * 0.5;
    value[2] = half_c1 - d1.c + f.c * d2.c * 0.5;
    value[3] = half_c1 - d1.d + f.d * d2.d * 0.5;
  }
}

}  // namespace

void mt_cheby::cheby_12(const int* mfirst, const int* mlast, const int* /*mtot*/, const int* kplus1,
                        const int* nrows, const int* rowstep, const int* nsets, const double* x,
                        const double* y, const double* w, const double* xmin, const double* xmax,
                        const int* nq, const double* qcoef, double* pts, double* rec, double* a,
                        double* s, double* cdiag, double* z, int* status) {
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
    // running the recurrence on point values, which would drift. Runs of
    // four weighted points in the same recurrence form (sampled points come
    // in order, so nearly all are) are evaluated together; the values are
    // the same as cheby_6's, point by point.
    for (int r = *mfirst; r <= *mlast;) {
      if (at(w, r) == 0.0) {
        ++r;
        continue;
      }
      if (i == 1) {
        at(pts, 2, 2, r) = at(w, r) * (0.5 * at(rec, 2, 1, 1));
        ++r;
        continue;
      }
      const clenshaw_form form = form_of(at(pts, 2, 1, r));
      int lanes = 1;
      if (r + 3 <= *mlast) {
        lanes = 4;
        for (int k = 1; k <= 3; ++k) {
          if (at(w, r + k) == 0.0 || form_of(at(pts, 2, 1, r + k)) != form) lanes = 1;
        }
      }
      if (lanes == 4) {
        const double u4[4] = {at(pts, 2, 1, r), at(pts, 2, 1, r + 1), at(pts, 2, 1, r + 2),
                              at(pts, 2, 1, r + 3)};
        double p4[4];
        clenshaw_lanes(form, i, rec, u4, p4);
        for (int k = 0; k < 4; ++k) at(pts, 2, 2, r + k) = at(w, r + k) * p4[k];
      } else {
        double p;
        cheby_6(&i, rec, &two, kplus1, &at(pts, 2, 1, r), &p);
        at(pts, 2, 2, r) = at(w, r) * p;
      }
      r += lanes;
    }
    for (int r = *mfirst; r <= *mlast; ++r) {
      if (at(w, r) == 0.0) continue;
      const double u = at(pts, 2, 1, r);
      const double v = at(pts, 2, 2, r);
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
      at(rec, 2, 1, j) =
          at(rec, 2, 1, j + 1) + at(rec, 2, 2, j) - alpha * t - beta * at(rec, 2, 2, j + 1);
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
