// Refinement of the two constraint polynomials of the least-squares kernel:
// one pass of the constraint routines is only approximate, so each
// polynomial is corrected by the interpolant of its residual conditions
// until the residuals reach the rounding level of the series. Vectors are
// 1-based through cheby_kernel::at.
#include <algorithm>
#include <cmath>

#include "polynomial/kernel/util.h"
#include "polynomial/mt_cheby.h"

using cheby_kernel::at;

void mt_cheby::cheby_8(const int* mode, const int* closing, const int* mf, const double* xmin,
                       const double* xmax, const double* uf, const int* n, const double* yf,
                       const int* ip, const int* np, const double* coef, const int* /*ncoef*/,
                       const int* pass, const double* keptnorm, double* norm, int* improved,
                       double* dwork, double* res, double* ratio, double* scl) {
  const bool multiplier = *mode != 0;
  const int nc = *n + (multiplier ? 1 : 0);
  const int norders = *np;
  const int one = 1;
  *ratio = 0.0;
  for (int i = 1; i <= nc; ++i) at(dwork, i) = at(coef, i);

  double runmax = 0.0;
  for (int d = 1; d <= norders; ++d) {
    // dwork holds the derivative of order d - 1, nc - d + 1 coefficients.
    int len = nc - d + 1;
    double b = std::fabs(at(dwork, 1)) / 2.0;
    for (int i = 2; i <= len; ++i) b += std::fabs(at(dwork, i));
    runmax = std::max(runmax, b);
    at(scl, d) = runmax;

    // Residuals of the order d - 1 conditions, and their Euclidean norm by
    // a scaled sum of squares (no overflow or underflow in the squares).
    double scale = 0.0;
    double ssq = 1.0;
    int start = 1;
    for (int i = 1; i <= *mf; ++i) {
      if (at(ip, i) >= d - 1) {
        double v;
        cheby_6(&len, dwork, &one, &len, &at(uf, i), &v);
        const int k = start + d - 1;
        at(res, k) = multiplier ? -v : at(yf, k) - v;
        const double a = std::fabs(at(res, k));
        if (a != 0.0) {
          if (a <= scale) {
            const double t = a / scale;
            ssq = ssq + t * t;
          } else {
            const double t = scale / a;
            ssq = ssq * t * t + 1.0;
            scale = a;
          }
        }
      }
      start += at(ip, i) + 1;
    }
    at(norm, d) = scale * std::sqrt(ssq);

    if (d < norders) {
      double left;
      cheby_7(&len, xmin, xmax, dwork, &one, &len, &left, dwork, &one, &len);
    }
  }

  if (*pass == 0) {
    *improved = 1;
  } else {
    *improved = 0;
    for (int d = 1; d <= norders; ++d) {
      if (at(norm, d) < at(keptnorm, d)) *improved = 1;
    }
  }
  if (*improved == 0 && *closing == 0) return;

  const double eta = get_eta();
  for (int d = 1; d <= norders; ++d) {
    int cnt = 0;
    for (int i = 1; i <= *mf; ++i) {
      if (at(ip, i) >= d - 1) ++cnt;
    }
    if (at(scl, d) != 0.0) {
      at(scl, d) = at(norm, d) / (8.0 * eta * at(scl, d) * std::sqrt(static_cast<double>(cnt)));
    } else {
      at(scl, d) = 0.0;
    }
    *ratio = std::max(*ratio, at(scl, d));
  }
}

namespace {

// Makes acc the kept polynomial with its measures.
void keep(int nacc, int norders, const double* acc, const double* norm, const double* scl, double r,
          double* best, double* keptnorm, double* keptscl, double* keptratio) {
  for (int i = 1; i <= nacc; ++i) at(best, i) = at(acc, i);
  for (int d = 1; d <= norders; ++d) {
    at(keptnorm, d) = at(norm, d);
    at(keptscl, d) = at(scl, d);
  }
  *keptratio = r;
}

}  // namespace

void mt_cheby::cheby_9(const int* mode, const int* mf, const double* uf, const double* xmin,
                       const double* xmax, const double* yf, const int* ip, const int* np,
                       const int* n, const int* np1, const int* extra, const int* maxpass,
                       double* best, const int* /*ncoef*/, double* rhs, double* keptratio,
                       double* keptscl, int* passes, double* acc, double* scl, double* scaled,
                       double* newton, double* fval, double* fwork, double* dwork, double* corr,
                       double* keptnorm, double* norm, int* order, int* start, int* status) {
  const bool multiplier = *mode != 0;
  const int nn = *n;
  const int nacc = multiplier ? *np1 : nn;
  const int norders = *np;
  for (int i = 1; i <= nn; ++i) at(rhs, i) = multiplier ? 0.0 : at(yf, i);
  for (int i = 1; i <= nacc; ++i) at(acc, i) = 0.0;

  // state -2: no pass within the precision bound yet; from the first such
  // pass on it counts the extra passes run.
  int state = -2;
  int bestcount = 0;
  int stat = 1;
  int pass;
  for (pass = 0; pass <= *maxpass; ++pass) {
    if (multiplier && pass == 0) {
      cheby_2(mf, uf, ip, np1, corr, fwork);
    } else {
      cheby_5(mf, xmin, xmax, uf, rhs, ip, n, corr, order, start, scaled, fval, newton);
    }

    // A correction that is not smaller than the polynomial it corrects
    // means the passes are no longer converging.
    if (pass >= 1) {
      double sc = std::fabs(at(corr, 1)) / 2.0;
      double sa = std::fabs(at(acc, 1)) / 2.0;
      for (int i = 2; i <= nn; ++i) {
        sc += std::fabs(at(corr, i));
        sa += std::fabs(at(acc, i));
      }
      if (multiplier) sa += std::fabs(at(acc, *np1));
      if (!(sc < sa)) {
        stat = 2;
        break;
      }
    }

    bool allzero = true;
    for (int i = 1; i <= nn; ++i) {
      at(acc, i) = at(acc, i) + at(corr, i);
      if (at(corr, i) != 0.0) allzero = false;
    }
    if (multiplier && pass == 0) {
      at(acc, *np1) = at(corr, *np1);
      if (at(corr, *np1) != 0.0) allzero = false;
    }

    int improved;
    double ratio;
    cheby_8(mode, &c_false, mf, xmin, xmax, uf, n, yf, ip, np, acc, &nacc, &pass, keptnorm, norm,
            &improved, dwork, rhs, &ratio, scl);
    const double r = improved ? ratio : 16.0;

    if (pass == 0 || r == 0.0 || allzero) {
      keep(nacc, norders, acc, norm, scl, r, best, keptnorm, keptscl, keptratio);
    }
    if (r == 0.0 || allzero) {
      stat = 0;
      break;
    }
    if (state == -2 && r < 1.0) state = -1;
    if (state == -2) {
      // Before the bound is reached, keep the pass that meets it in the
      // most derivative orders.
      if (improved) {
        int count = 0;
        for (int d = 1; d <= norders; ++d) {
          if (at(scl, d) < 1.0) ++count;
        }
        if (count >= bestcount) {
          bestcount = count;
          keep(nacc, norders, acc, norm, scl, r, best, keptnorm, keptscl, keptratio);
        }
      }
      continue;
    }
    if (improved && r < *keptratio) {
      keep(nacc, norders, acc, norm, scl, r, best, keptnorm, keptscl, keptratio);
    }
    state = state + 1;
    if (state >= *extra) {
      stat = 0;
      break;
    }
  }
  if (pass > *maxpass) {
    stat = 1;
    pass = *maxpass;
  }

  if (multiplier) {
    // Powers of 16 keep the leading coefficient a power of two.
    double amax = 0.0;
    for (int i = 1; i <= *np1; ++i) amax = std::max(amax, std::fabs(at(best, i)));
    if (amax != 0.0) {
      const int e = static_cast<int>(std::log(amax) / std::log(16.0));
      const double f = std::ldexp(1.0, -4 * e);
      for (int i = 1; i <= *np1; ++i) at(best, i) = f * at(best, i);
    }
  }
  int improved;
  cheby_8(mode, &c_true, mf, xmin, xmax, uf, n, yf, ip, np, best, &nacc, &pass, keptnorm, norm,
          &improved, dwork, rhs, keptratio, keptscl);
  *passes = pass;
  *status = stat;
}

void mt_cheby::cheby_10(const int* mf, const double* xmin, const double* xmax, const double* xf,
                        const double* yf, const int* ip, const int* n, const int* np1,
                        const int* extra, const int* maxpass, double* pcoef, double* qcoef,
                        double* work, const int* /*lwork*/, int* iwork, const int* /*liwork*/,
                        int* status) {
  *status = 0;
  const int nf = *mf;
  const int nn = *n;
  const int npt = *np1;
  int norders = 1;
  for (int i = 1; i <= nf; ++i) norders = std::max(norders, 1 + at(ip, i));
  const bool wantq = at(iwork, 1) != 0;

  // Real workspace, 8 np1 + 5 P + mf - 3 in all. The kept ratios sit at 1
  // for the interpolant and after the right-hand side for the multiplier.
  double* keptscl_p = work;
  double* rhs = work + norders;
  double* keptscl_q = rhs + nn;
  double* uf = keptscl_q + norders;
  double* acc = uf + nf;
  double* scl = acc + npt;
  double* scaled = scl + norders;
  double* newton = scaled + nn;
  double* fval = newton + nn;
  double* fwork = fval + npt;
  double* dwork = fwork + npt;
  double* corr = dwork + npt;
  double* keptnorm = corr + npt;
  double* norm = keptnorm + norders;
  int* order = iwork + 2;
  int* start = order + nf;

  for (int i = 1; i <= nf; ++i) cheby_3(xmin, xmax, &at(xf, i), &at(uf, i));

  if (nn == 1) {
    // One value condition: p is the constant and q = u - uf(1), exactly.
    at(pcoef, 1) = 2.0 * at(yf, 1);
    at(iwork, 1) = 0;
    at(work, 1) = 0.0;
    at(work, 2) = 0.0;
    if (wantq) {
      at(qcoef, 1) = -2.0 * at(uf, 1);
      at(qcoef, 2) = 1.0;
      at(iwork, 2) = 0;
      at(work, 3) = 0.0;
    }
    return;
  }

  double keptratio;
  int stat;
  if (wantq) {
    cheby_9(&c_true, mf, uf, xmin, xmax, yf, ip, &norders, n, np1, extra, maxpass, qcoef, np1, rhs,
            &keptratio, keptscl_q, &at(iwork, 2), acc, scl, scaled, newton, fval, fwork, dwork,
            corr, keptnorm, norm, order, start, &stat);
    if (stat != 0) {
      *status = stat + 2;
      return;
    }
  }
  cheby_9(&c_false, mf, uf, xmin, xmax, yf, ip, &norders, n, np1, extra, maxpass, pcoef, n, rhs,
          &keptratio, keptscl_p, &at(iwork, 1), acc, scl, scaled, newton, fval, fwork, dwork, corr,
          keptnorm, norm, order, start, &stat);
  *status = stat;
}
