// One interval of the adaptive fit: sampling through get_state, the three
// constrained kernel runs, and the trial of degrees against the angular
// tolerance.
#include <cmath>

#include "polynomial/mt_cheby.h"
#include "polynomial/fit/reexpand.h"

namespace {

// Working storage of calc, kept for the life of the process so that no
// interval allocates. Every entry is rewritten by a call before it is read
// (max_angle_time only when a sample sets a new largest error).
double* wrk = nullptr;  // kernel real work, 40000 doubles, first call
int* iwrk = nullptr;    // kernel integer work, 40000 ints, first call
double vv[3][CHEBY_MAX_POINTS];  // sampled positions per axis
double tt[CHEBY_MAX_POINTS];     // sample times
double ww[CHEBY_MAX_POINTS];     // sample weights
double vd[3][2];                 // velocity at the sampled start and end
double vs[6], ve[6], v[6];       // states from the hook
double new_start, new_end;       // times actually sampled at the ends
int corrected;
int count;
double dd[3][26 * 26];           // one kernel coefficient table per axis
double s[26];
int m, kplus1, nrows, mf, lyf, np1, lwrk, liwrk, ifail;
double xmin, xmax;
double xf[2];
double yf[4];
int ip[3];
int degree;
double p[3];
double y;
double v_len, p_len;
double angle, max_angle, max_angle_time;
int done;
double tx[26][26], pn[26];

constexpr int kWorkSize = 40000;

// Angle between two unit vectors. acos of their dot product cannot resolve
// angles below about 1.5e-8 rad (0.003"): the cosine of anything smaller
// rounds to 1 or to the double just below it, so tolerances of that order
// would be decided by rounding. The arc tangent of the cross and dot
// products is accurate to the last bit at every angle.
double direction_angle(double ax, double ay, double az, double bx, double by, double bz) {
  const double cx = ay * bz - az * by;
  const double cy = az * bx - ax * bz;
  const double cz = ax * by - ay * bx;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz);
}

}  // namespace

cheby_error mt_cheby::calc(int start, int end, double leap, int min_deg, int max_deg,
                           double tolerance, int step, int verbose_flag, int* degree_out,
                           double (*coef)[26], double* error, double* error_time) {
  *error = 5000.0;
  *error_time = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 26; ++j) coef[i][j] = 0.0;
  }
  *degree_out = 0;
  // A step of zero would never leave the sampling loop.
  if (step <= 0) return CHEBY_ARG_ERROR;
  if (wrk == nullptr) {
    wrk = new double[kWorkSize];
    iwrk = new int[kWorkSize];
  }

  new_start = start;
  cheby_error rc = get_state(&new_start, leap, CHEBY_POS_VEL, vs);
  if (rc != CHEBY_OK) return rc;
  new_end = end;
  rc = get_state(&new_end, leap, CHEBY_POS_VEL, ve);
  if (rc != CHEBY_OK) return rc;
  corrected = new_start != start || new_end != end;

  if (corrected) {
    // The fit must cover [start, end] with room on both sides, so that the
    // re-expressed series is an interpolation inside the sampled span. A
    // source that answers at or inside the bounds whatever it is asked
    // would keep this going: once CHEBY_MAX_POINTS steps are taken the
    // interval could not be sampled anyway, and the source is taken to hold
    // no state beyond the bound.
    count = 0;
    while (new_start >= start) {
      if (count == CHEBY_MAX_POINTS) return CHEBY_NO_DATA;
      count += 1;
      new_start = static_cast<double>(static_cast<int64_t>(start) - int64_t{count} * step);
      rc = get_state(&new_start, leap, CHEBY_POS_VEL, vs);
      if (rc != CHEBY_OK) return rc;
    }
    count = 0;
    while (new_end <= end) {
      if (count == CHEBY_MAX_POINTS) return CHEBY_NO_DATA;
      count += 1;
      new_end = static_cast<double>(static_cast<int64_t>(end) + int64_t{count} * step);
      rc = get_state(&new_end, leap, CHEBY_POS_VEL, ve);
      if (rc != CHEBY_OK) return rc;
    }
  }

  if ((new_end - new_start) / step + 1.0 > static_cast<double>(CHEBY_MAX_POINTS)) {
    *degree_out = -1;
    return CHEBY_OK;
  }

  for (int i = 0; i < 3; ++i) {
    vv[i][0] = vs[i];
    vd[i][0] = vs[3 + i];
  }
  tt[0] = new_start;
  ww[0] = 1.0;
  int k = 1;
  double t = new_start + step;
  // Interior samples stop short of the end asked for, not of new_end.
  while (t < end) {
    rc = get_state(&t, leap, CHEBY_POS, v);
    if (rc != CHEBY_OK) return rc;
    for (int i = 0; i < 3; ++i) vv[i][k] = v[i];
    tt[k] = t;
    ww[k] = 1.0;
    t = t + step;
    k += 1;
    if (k == CHEBY_MAX_POINTS) {
      *degree_out = -1;
      return CHEBY_OK;
    }
  }
  for (int i = 0; i < 3; ++i) {
    vv[i][k] = ve[i];
    vd[i][1] = ve[3 + i];
  }
  tt[k] = new_end;
  ww[k] = 1.0;

  for (int i = 0; i < 3; ++i) {
    m = k;
    kplus1 = max_deg + 1;
    nrows = kplus1;
    xmin = new_start;
    xmax = new_end;
    mf = 2;
    xf[0] = tt[0];
    xf[1] = tt[k];
    yf[0] = vv[i][0];
    yf[1] = vd[i][0];
    yf[2] = vv[i][k];
    yf[3] = vd[i][1];
    lyf = 5;
    ip[0] = 1;
    ip[1] = 1;
    np1 = 0;
    lwrk = kWorkSize;
    liwrk = 6;
    calc_poly(&m, &kplus1, &nrows, &xmin, &xmax, tt, vv[i], ww, &mf, xf, yf, &lyf, ip, dd[i], s,
              &np1, wrk, &lwrk, iwrk, &liwrk, &ifail);
    if (ifail != 0) return CHEBY_FIT_ERROR;
  }

  for (degree = min_deg; degree < max_deg; ++degree) {
    const int d = degree;
    // Row d + 1 (0-based) of the kernel table holds the degree d + 1 fit;
    // its first d + 1 coefficients make the trial series.
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c <= d; ++c) coef[i][c] = dd[i][(d + 1) + c * kplus1];
    }
    max_angle = -1.0;
    angle = 0.0;
    done = 0;
    for (int j = 0; j < k && done == 0; ++j) {
      y = ((tt[j] - new_start) - (new_end - tt[j])) / (new_end - new_start);
      for (int i = 0; i < 3; ++i) eval_poly(d, coef[i], y, &p[i]);
      v_len = std::sqrt(vv[0][j] * vv[0][j] + vv[1][j] * vv[1][j] + vv[2][j] * vv[2][j]);
      p_len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      // A sample or series value that is not finite (or whose length
      // overflows) says nothing about the direction: it must never pass as
      // a good fit, so it counts as beyond every tolerance.
      const bool finite = std::isfinite(v_len) && std::isfinite(p_len);
      // A finite vector of length 0 has no direction: no angle, no error.
      if (finite && (!(v_len > 0.0) || !(p_len > 0.0))) continue;
      angle = finite ? direction_angle(vv[0][j] / v_len, vv[1][j] / v_len, vv[2][j] / v_len,
                                       p[0] / p_len, p[1] / p_len, p[2] / p_len)
                     : HUGE_VAL;
      if (verbose_flag != 0) {
        if (angle > max_angle) {
          max_angle = angle;
          max_angle_time = tt[j];
        }
      } else if (angle > tolerance) {
        done = 1;
      }
    }
    *error = max_angle;
    *error_time = max_angle_time;
    const bool accepted = verbose_flag != 0 ? max_angle <= tolerance : done == 0;
    if (!accepted) continue;

    *degree_out = d;
    if (corrected) {
      reexpand_node(d, coef, new_start, new_end, static_cast<double>(start),
                    static_cast<double>(end), tx, pn);
    }
    return CHEBY_OK;
  }
  // Nothing accepted: the last trial's coefficients must not look like a fit.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 26; ++j) coef[i][j] = 0.0;
  }
  *degree_out = 0;
  return CHEBY_OK;
}
