// The adaptive fitting driver: argument checks and registration (fit), the
// bisection (solve), node creation (save) and progress messages (verbose).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "polynomial/mt_cheby.h"
#include "time/time_pkg.h"

namespace {

// Outputs of calc for the interval being tried. Shared by every recursion
// level: solve consumes them before it recurses.
int degree;
double cc[3][26];
double fit_max_angle;
double fit_max_time;

// The message being built and its time strings.
char mess[132];
char time_str1[24];
char time_str2[24];
char time_str3[28];

}  // namespace

cheby_error mt_cheby::fit(char* target, int start, int end, int min_deg, int max_deg,
                          double tolerance, int step, int verbose_flag, cheby_node** list) {
  // The work areas below are shared by every fit; evaluations go on
  // meanwhile, as the store lock is taken only to register the result.
  std::lock_guard<std::mutex> fitting(fit_mutex());
  // The negated comparison also refuses a NaN tolerance.
  if (start >= end || !(tolerance > 0.0) || min_deg > max_deg || min_deg < CHEBY_MIN_DEG ||
      max_deg > CHEBY_MAX_DEG) {
    return CHEBY_ARG_ERROR;
  }
  // A name that does not fit the registry field would be registered under a
  // different, shortened name; a step of zero or less cannot sample.
  if (!cheby_name_fits(target) || step <= 0) return CHEBY_ARG_ERROR;

  double leap = 0.0;
  cheby_error rc = get_leap(start, end, leap);
  if (rc != CHEBY_OK) return rc;

  cheby_node* fitted = nullptr;
  rc = solve(start, end, leap, min_deg, max_deg, tolerance, step, verbose_flag, &fitted);
  if (rc != CHEBY_OK) {
    free(&fitted);
    return rc;
  }
  if (list != nullptr) *list = fitted;
  register_fitted(target, fitted);
  return CHEBY_OK;
}

cheby_error mt_cheby::solve(int start, int end, double leap, int min_deg, int max_deg,
                            double tolerance, int step, int verbose_flag, cheby_node** list) {
  // Widened to 64 bits: spans near the ends of the int range must not wrap.
  const int64_t length = static_cast<int64_t>(end) - start;
  if (length < max_deg) return CHEBY_FIT_ERROR;
  const int sample_step = length / step < max_deg ? 1 : step;
  cheby_error rc = calc(start, end, leap, min_deg, max_deg, tolerance, sample_step, verbose_flag,
                        &degree, cc, &fit_max_angle, &fit_max_time);
  if (rc != CHEBY_OK) return rc;
  if (verbose_flag != 0) verbose(degree, start, end, fit_max_angle, fit_max_time);
  if (degree <= 0) {
    const int mid = static_cast<int>((static_cast<int64_t>(start) + end) / 2);
    rc = solve(start, mid, leap, min_deg, max_deg, tolerance, step, verbose_flag, list);
    if (rc == CHEBY_OK) {
      rc = solve(mid, end, leap, min_deg, max_deg, tolerance, step, verbose_flag, list);
    }
    return rc;
  }
  save(degree, start, end, cc, list);
  progress(end);
  return CHEBY_OK;
}

void mt_cheby::save(int degree_used, int start, int end, double (*coef)[26], cheby_node** list) {
  cheby_node* node = new cheby_node;
  node->next = *list;
  *list = node;
  node->start_time = start;
  node->end_time = end;
  node->create_date = 0;
  node->degree = degree_used;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 26; ++j) node->coef[i][j] = j <= degree_used ? coef[i][j] : 0.0;
  }
}

void mt_cheby::verbose(int degree_result, int start, int end, double max_angle,
                       double max_time) {
  time_int_2_str(&start, time_str1);
  time_int_2_str(&end, time_str2);
  // To the second: the milliseconds of a whole-second time say nothing.
  time_str1[17] = '\0';
  time_str2[17] = '\0';
  if (degree_result < 0) {
    std::snprintf(mess, sizeof mess, "Interval %s - %s Bisected", time_str1, time_str2);
    verbosity(mess);
    return;
  }
  if (degree_result == 0) {
    std::snprintf(mess, sizeof mess, "Failed to Fit %s - %s", time_str1, time_str2);
  } else {
    std::snprintf(mess, sizeof mess, "Fit %s - %s with Degree %d Chebychev Polynomial", time_str1,
                  time_str2, degree_result);
  }
  verbosity(mess);
  const double arcsec = max_angle * 180.0 * 3600.0 / pi;
  time_dbl_2_str(&max_time, time_str3);
  std::snprintf(mess, sizeof mess, "    Maximum Angular Error is %f Arcseconds at %s", arcsec,
                time_str3);
  verbosity(mess);
}
