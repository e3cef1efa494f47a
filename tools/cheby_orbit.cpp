// cheby-orbit: writes a polynomial file for a demonstration target on an
// analytic Keplerian orbit around the Earth, each node the Chebyshev
// interpolant of the orbit at the Chebyshev points of its interval.
//
//   cheby-orbit FILE [TARGET [START END [NODE_SECONDS [DEGREE]]]]
//
// Defaults: target DEMOSAT, 2024-01-01 00:00:00 to 2024-01-02 00:00:00
// (1388534400 to 1388620800 seconds from 1980), nodes of 600 s, degree 12.
// Positions are in kilometres, Earth-centred. Prints the largest difference
// between the series and the orbit found at checkpoints between the nodes'
// interpolation points. Exit status 0; 1 when that difference exceeds 1 mm
// or the file cannot be written; 2 for a usage error. --help and --version
// print to standard output and write nothing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cheby_version.h"
#include "polynomial/mt_cheby.h"

namespace {

// An elliptical low Earth orbit.
struct Orbit {
  double mu = 398600.4418;               // km^3/s^2
  double a = 7000.0;                     // semi-major axis, km
  double e = 0.05;                       // eccentricity
  double inc = 51.6 * M_PI / 180.0;      // inclination
  double raan = 30.0 * M_PI / 180.0;     // right ascension of the ascending node
  double argp = 45.0 * M_PI / 180.0;     // argument of perigee
  double epoch = 1388534400.0;           // perigee passage, seconds from 1980

  void position(double t, double xyz[3]) const {
    double n = std::sqrt(mu / (a * a * a));
    double m = std::fmod(n * (t - epoch), 2 * M_PI);
    double ecc = m;
    for (int i = 0; i < 30; ++i) ecc -= (ecc - e * std::sin(ecc) - m) / (1 - e * std::cos(ecc));
    double px = a * (std::cos(ecc) - e);
    double py = a * std::sqrt(1 - e * e) * std::sin(ecc);
    double co = std::cos(raan), so = std::sin(raan);
    double cw = std::cos(argp), sw = std::sin(argp);
    double ci = std::cos(inc), si = std::sin(inc);
    xyz[0] = (co * cw - so * sw * ci) * px + (-co * sw - so * cw * ci) * py;
    xyz[1] = (so * cw + co * sw * ci) * px + (-so * sw + co * cw * ci) * py;
    xyz[2] = (sw * si) * px + (cw * si) * py;
  }
};

// The interpolant of degree n through the n+1 Chebyshev points of
// [start, end], in the package's convention (order 0 counts half).
cheby_node* interpolate(const Orbit& orbit, int start, int end, int degree) {
  cheby_node* node = new cheby_node{};
  node->start_time = start;
  node->end_time = end;
  node->degree = degree;
  const int points = degree + 1;
  double mid = 0.5 * (double(start) + end);
  double half = 0.5 * (double(end) - start);
  for (int j = 0; j < points; ++j) {
    double theta = M_PI * (j + 0.5) / points;
    double xyz[3];
    orbit.position(mid + half * std::cos(theta), xyz);
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= degree; ++k) {
        node->coef[a][k] += 2.0 / points * xyz[a] * std::cos(k * theta);
      }
    }
  }
  return node;
}

const char kUsage[] =
    "usage: cheby-orbit FILE [TARGET [START END [NODE_SECONDS [DEGREE]]]]\n"
    "       cheby-orbit --help | --version\n"
    "  Writes a polynomial file of a Keplerian demonstration orbit (kilometres,\n"
    "  Earth-centred). Defaults: TARGET DEMOSAT, START 1388534400 and END\n"
    "  1388620800 (2024-01-01 to 2024-01-02, seconds from 1980), nodes of 600 s,\n"
    "  degree 12.\n";

// An argument that is an option rather than a value: a dash followed by
// anything but a digit or a decimal point (START may be negative).
bool is_option(const char* arg) {
  return arg[0] == '-' && arg[1] != '\0' && std::strchr("0123456789.", arg[1]) == nullptr;
}

bool parse_int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("cheby-orbit %s\n", CHEBY_VERSION);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    // No file is ever written under a name that looks like an option.
    if (is_option(argv[i])) {
      std::fprintf(stderr, "cheby-orbit: unknown option %s\n", argv[i]);
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (argc < 2 || argc > 7 || argc == 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string file = argv[1];
  std::string target = argc > 2 ? argv[2] : "DEMOSAT";
  long start = 1388534400, end = 1388620800, step = 600, degree = 12;
  bool good = true;
  if (argc > 4) {
    good = parse_int(argv[3], INT32_MIN, INT32_MAX, &start) &&
           parse_int(argv[4], INT32_MIN, INT32_MAX, &end) && end > start;
  }
  if (good && argc > 5) good = parse_int(argv[5], 1, INT32_MAX, &step);
  if (good && argc > 6) good = parse_int(argv[6], 1, CHEBY_MAX_DEG, &degree);
  if (!good || !cheby_name_fits(target.c_str())) {
    std::fprintf(stderr, "cheby-orbit: bad arguments (START < END, NODE_SECONDS >= 1, "
                         "DEGREE 1..%d, TARGET at most %d characters)\n",
                 CHEBY_MAX_DEG, CHEBY_TARGET_NAME_LEN);
    return 2;
  }

  Orbit orbit;
  mt_cheby store;
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  double worst = 0;
  for (long s = start; s < end; s += step) {
    long e = s + step < end ? s + step : end;
    cheby_node* node = interpolate(orbit, int(s), int(e), int(degree));
    for (int i = 0; i <= 8; ++i) {
      double t = s + (e - s) * i / 8.0;
      double want[3], got[6];
      orbit.position(t, want);
      double x = (2 * t - s - e) / double(e - s);
      for (int a = 0; a < 3; ++a) {
        mt_cheby::eval_poly(node->degree, node->coef[a], x, &got[a]);
        worst = std::fmax(worst, std::fabs(got[a] - want[a]));
      }
    }
    *tail = node;
    tail = &node->next;
  }

  char text[CHEBY_TEXT_LEN + 1];
  std::snprintf(text, sizeof(text), "Keplerian demonstration orbit a=%.1f km e=%.3f", orbit.a,
                orbit.e);
  int first = int(start), last = int(end);
  cheby_error err = store.file(CHEBY_WRITE, &file[0], &target[0], text, &first, &last, &head);
  store.free(&head);
  if (err != CHEBY_OK) {
    std::fprintf(stderr, "cheby-orbit: cannot write %s (code %d)\n", file.c_str(), err);
    return 1;
  }
  std::printf("wrote %s: target %s, %ld to %ld, largest interpolation error %.3g km\n",
              file.c_str(), target.c_str(), start, end, worst);
  return worst <= 1e-6 ? 0 : 1;
}
