// States between data lines, by the method a segment names.
//   LAGRANGE: the polynomial of the segment's degree through the positions
//     of the degree + 1 nearest lines; velocity is its derivative, so the
//     file's velocities are not used.
//   HERMITE: the polynomial through positions and velocities of
//     n = max(2, (degree + 2) / 2) nearest lines, degree 2n - 1.
//   LINEAR: each of the six components on the straight line between the
//     two lines around the time.
// Fewer lines than a window needs shorten the window to the segment.
#include <algorithm>
#include <cmath>

#include "sources/oem/oem_read.h"

namespace {

// Most conditions one Newton table holds: Hermite of degree 63 doubles 32
// lines.
constexpr int kMaxConditions = 64;

// First line of the window of n lines around time, centred on the gap that
// holds it and moved inside the segment near its ends.
int window_start(const oem_segment& seg, double time, int n) {
  const int total = static_cast<int>(seg.t.size());
  int gap = static_cast<int>(std::upper_bound(seg.t.begin(), seg.t.end(), time) - seg.t.begin()) - 1;
  gap = std::max(0, std::min(gap, total - 2));
  const int first = gap - (n / 2 - 1);
  return std::max(0, std::min(first, total - n));
}

// Value and slope at s of the Newton form on nodes z[0..m-1] whose divided
// differences q are built in place. doubled: every node appears twice and
// the odd entries of q hold the slopes there (Hermite); otherwise q holds
// values at distinct nodes (Lagrange).
void newton(const double* z, double* q, int m, bool doubled, const double* slopes, double s,
            double* value, double* slope) {
  for (int level = 1; level < m; ++level) {
    for (int i = m - 1; i >= level; --i) {
      if (doubled && level == 1 && (i % 2) == 1) {
        q[i] = slopes[i / 2];
      } else {
        q[i] = (q[i] - q[i - 1]) / (z[i] - z[i - level]);
      }
    }
  }
  double v = q[m - 1];
  double d = 0.0;
  for (int k = m - 2; k >= 0; --k) {
    d = d * (s - z[k]) + v;
    v = v * (s - z[k]) + q[k];
  }
  *value = v;
  *slope = d;
}

}  // namespace

bool oem_interpolate(const oem_segment& seg, double time, bool with_velocity, double* state) {
  const int total = static_cast<int>(seg.t.size());
  if (seg.method == oem_interpolation::linear) {
    const int first = window_start(seg, time, 2);
    const double f = (time - seg.t[first]) / (seg.t[first + 1] - seg.t[first]);
    const int components = with_velocity ? 6 : 3;
    for (int c = 0; c < components; ++c) {
      const double a = seg.state[c][first], b = seg.state[c][first + 1];
      state[c] = a + f * (b - a);
    }
  } else {
    const bool hermite = seg.method == oem_interpolation::hermite;
    const int wanted = hermite ? std::max(2, (seg.degree + 2) / 2) : seg.degree + 1;
    const int n = std::min(std::min(wanted, total), hermite ? kMaxConditions / 2 : kMaxConditions);
    const int first = window_start(seg, time, n);
    // Time scaled to the window keeps the divided differences well sized.
    const double t0 = seg.t[first];
    const double h = seg.t[first + n - 1] - t0;
    const double s = (time - t0) / h;
    const int m = hermite ? 2 * n : n;
    double z[kMaxConditions], q[kMaxConditions], slopes[kMaxConditions / 2];
    for (int i = 0; i < n; ++i) {
      const double zi = (seg.t[first + i] - t0) / h;
      if (hermite) {
        z[2 * i] = z[2 * i + 1] = zi;
      } else {
        z[i] = zi;
      }
    }
    for (int axis = 0; axis < 3; ++axis) {
      for (int i = 0; i < n; ++i) {
        const double p = seg.state[axis][first + i];
        if (hermite) {
          q[2 * i] = q[2 * i + 1] = p;
          // d(position)/ds = velocity * h on the scaled time.
          slopes[i] = seg.state[3 + axis][first + i] * h;
        } else {
          q[i] = p;
        }
      }
      double value = 0.0, slope = 0.0;
      newton(z, q, m, hermite, slopes, s, &value, &slope);
      state[axis] = value;
      if (with_velocity) state[3 + axis] = slope / h;
    }
  }
  const int components = with_velocity ? 6 : 3;
  for (int c = 0; c < components; ++c) {
    if (!std::isfinite(state[c])) return false;
  }
  return true;
}
