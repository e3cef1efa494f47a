// Entry of the least-squares kernel: constrained weighted least-squares
// Chebyshev fits of every degree. Fits are p + q R, where p meets every
// prescription and q vanishes at each constraint abscissa to the prescribed
// multiplicity, so every choice of R keeps the prescriptions; R comes from
// an unconstrained weighted fit of the residual data by multiples of q.
// Vectors are 1-based and a is column-major through cheby_kernel::at.
#include <algorithm>

#include "polynomial/kernel/util.h"
#include "polynomial/mt_cheby.h"

using cheby_kernel::at;

namespace {

// True when the arguments meet the preconditions of calc_poly that can be
// checked from the arguments themselves.
bool arguments_valid(int m, int kplus1, int nrows, double xmin, double xmax, const double* x,
                     const double* w, int mf, const double* xf, const int* ip) {
  if (m < 1 || mf < 1 || !(xmin < xmax)) return false;
  int n = 0;
  for (int i = 1; i <= mf; ++i) {
    if (at(ip, i) < 0) return false;
    if (!(at(xf, i) >= xmin && at(xf, i) <= xmax)) return false;
    for (int k = 1; k < i; ++k) {
      if (at(xf, k) == at(xf, i)) return false;
    }
    n += at(ip, i) + 1;
  }
  if (kplus1 < n + 1 || nrows < kplus1) return false;
  bool weighted = false;
  for (int r = 1; r <= m; ++r) {
    if (!(at(x, r) >= xmin && at(x, r) <= xmax)) return false;
    if (at(w, r) != 0.0) weighted = true;
  }
  return weighted;
}

}  // namespace

void mt_cheby::calc_poly(const int* m, const int* kplus1, const int* nrows, const double* xmin,
                         const double* xmax, const double* x, const double* y, const double* w,
                         const int* mf, const double* xf, const double* yf, const int* /*lyf*/,
                         const int* ip, double* a, double* s, int* np1, double* wrk,
                         const int* /*lwrk*/, int* iwrk, const int* /*liwrk*/, int* ifail) {
  // Broken preconditions would otherwise index outside a or the workspace,
  // or divide by zero; they are refused before anything is written.
  if (!arguments_valid(*m, *kplus1, *nrows, *xmin, *xmax, x, w, *mf, xf, ip)) {
    *ifail = 1;
    return;
  }
  *ifail = 0;
  int n = 0;
  for (int i = 1; i <= *mf; ++i) n += at(ip, i) + 1;
  *np1 = n + 1;
  const int npt = *np1;

  // wrk(1..n): p; wrk(np1+1..2 np1): q; the rest is first the refinement's
  // workspace and then the least-squares sweep's.
  double* pcoef = wrk;
  double* qcoef = wrk + npt;
  double* rest = wrk + 2 * npt;

  at(iwrk, 1) = 1;
  int status;
  cheby_10(mf, xmin, xmax, xf, yf, ip, &n, np1, &c5, &c20, pcoef, qcoef, rest, nullptr, iwrk,
           nullptr, &status);
  if (status != 0) {
    *ifail = 7;
    return;
  }

  // The sweep fits what p leaves of the data.
  double* resid = rest;
  for (int r = 1; r <= *m; ++r) {
    double v = 0.0;
    int st;
    cheby_11(&n, xmin, xmax, pcoef, &c1, np1, &at(x, r), &v, &st);
    at(resid, r) = at(y, r) - v;
  }

  double* pts = rest + *m;
  double* rec = pts + 2 * *m;
  double* cdiag = rec + 2 * *kplus1;
  double* z = cdiag + *kplus1;
  cheby_12(&c1, m, m, kplus1, nrows, &c1, &c1, x, resid, w, xmin, xmax, np1, qcoef, pts, rec, a, s,
           cdiag, z, &status);
  if (status != 0) *ifail = status + 3;

  for (int j = 1; j <= n; ++j) {
    for (int i = npt; i <= *kplus1; ++i) at(a, *nrows, i, j) = at(a, *nrows, i, j) + at(pcoef, j);
  }
}
