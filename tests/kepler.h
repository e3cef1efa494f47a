// An analytic truth for fitting tests and benchmarks: the two-body
// Keplerian ellipse, solved with Newton's iteration on Kepler's equation.
#ifndef CHEBY_TESTS_KEPLER_H_
#define CHEBY_TESTS_KEPLER_H_

#include <cmath>

// Orbit elements: semi-major axis (km), eccentricity (< 1), inclination,
// right ascension of the node, argument of perigee, mean anomaly at epoch
// (radians), epoch (seconds from 1980); mu in km^3/s^2 (the Earth's).
struct kepler_orbit {
  double a = 7000.0;
  double e = 0.0;
  double i = 0.9;
  double raan = 0.3;
  double argp = 0.5;
  double m0 = 0.0;
  double epoch = 0.0;
  double mu = 398600.4418;

  double period() const { return 2.0 * M_PI * std::sqrt(a * a * a / mu); }

  // Position (km) into s[0..2] and velocity (km/s) into s[3..5] at t.
  void state(double t, double* s) const {
    const double n = std::sqrt(mu / (a * a * a));
    const double m = std::remainder(m0 + n * (t - epoch), 2.0 * M_PI);
    double ea = e < 0.8 ? m : (m < 0 ? -M_PI : M_PI);
    for (int k = 0; k < 50; ++k) {
      const double delta = (ea - e * std::sin(ea) - m) / (1.0 - e * std::cos(ea));
      ea -= delta;
      if (std::fabs(delta) < 1e-15) break;
    }
    const double ce = std::cos(ea), se = std::sin(ea);
    const double b = a * std::sqrt(1.0 - e * e);
    const double px = a * (ce - e), py = b * se;
    const double edot = n / (1.0 - e * ce);
    const double vx = -a * se * edot, vy = b * ce * edot;
    // Perifocal to inertial: R3(-raan) R1(-i) R3(-argp).
    const double co = std::cos(raan), so = std::sin(raan);
    const double cw = std::cos(argp), sw = std::sin(argp);
    const double ci = std::cos(i), si = std::sin(i);
    const double r11 = co * cw - so * sw * ci, r12 = -co * sw - so * cw * ci;
    const double r21 = so * cw + co * sw * ci, r22 = -so * sw + co * cw * ci;
    const double r31 = sw * si, r32 = cw * si;
    s[0] = r11 * px + r12 * py;
    s[1] = r21 * px + r22 * py;
    s[2] = r31 * px + r32 * py;
    s[3] = r11 * vx + r12 * vy;
    s[4] = r21 * vx + r22 * vy;
    s[5] = r31 * vx + r32 * vy;
  }
};

// Angle in radians between two position vectors, seen from the origin.
inline double angle_between(const double* u, const double* v) {
  const double cx = u[1] * v[2] - u[2] * v[1];
  const double cy = u[2] * v[0] - u[0] * v[2];
  const double cz = u[0] * v[1] - u[1] * v[0];
  const double dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot);
}

constexpr double kArcsec = M_PI / (180.0 * 3600.0);

#endif  // CHEBY_TESTS_KEPLER_H_
