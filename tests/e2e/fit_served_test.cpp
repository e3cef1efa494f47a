// A trajectory from an OEM file through cheby-fit to the real server: the
// positions served over IIOP follow the orbit the file was written from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "tests/e2e/server_fixture.h"
#include "tests/kepler.h"
#include "tests/oem_support.h"
#include "time/time_pkg.h"

using cheby_e2e::ProgramRun;
using cheby_e2e::ServerProcess;
using cheby_e2e::run_program;

namespace {

// An OEM of the orbit on [start, stop], one data line every 60 s.
void write_oem(const std::string& path, const kepler_orbit& orbit, double start, double stop) {
  std::ofstream out(path);
  out << "CCSDS_OEM_VERS = 2.0\nCREATION_DATE = 2024-001T00:00:00\nORIGINATOR = E2E\n"
      << "META_START\nOBJECT_NAME = FITSAT\nOBJECT_ID = 2024-000B\nCENTER_NAME = EARTH\n"
      << "REF_FRAME = EME2000\nTIME_SYSTEM = UTC\nSTART_TIME = " << oem_epoch(start)
      << "\nSTOP_TIME = " << oem_epoch(stop) << "\nMETA_STOP\n";
  // 6 h is 360 steps of 60 s, so the stop time itself gets a data line.
  for (double t = start; t <= stop; t += 60.0) {
    double s[6];
    orbit.state(t, s);
    char line[256];
    // Positions are written to 9 decimals and velocities to 12.
    std::snprintf(line, sizeof line, "%s %.9f %.9f %.9f %.12f %.12f %.12f\n",
                  oem_epoch(t).c_str(), s[0], s[1], s[2], s[3], s[4], s[5]);
    out << line;
  }
}

TEST(FitServed, FittedFileIsServedAlongTheOrbit) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.log();
  double start = 0.0;
  // The start is taken from a time string; a return of 0 means it parsed.
  ASSERT_EQ(time_str_2_dbl("2024.001:00:00:00", &start), 0);
  const double stop = start + 6 * 3600.0;
  kepler_orbit orbit;
  orbit.a = 9000.0;
  orbit.e = 0.2;
  orbit.epoch = start;
  const std::string oem = server.dir() + "/fitsat.oem";
  const std::string poly = server.dir() + "/fitsat.poly";
  write_oem(oem, orbit, start, stop);
  const ProgramRun fit =
      run_program({CHEBY_FIT_PATH, oem, "-o", poly, "--tolerance", "0.01"});
  ASSERT_EQ(fit.status, 0) << fit.out << fit.err;

  Chebychev::TargetFactory_var factory = server.factory();
  CORBA::Boolean loaded = false;
  // The server reads the fitted file itself. loaded reports whether it succeeded.
  Chebychev::MTCheby_var sat = factory->CreateCheby("FITSAT", poly.c_str(), loaded);
  ASSERT_TRUE(loaded) << server.log();
  // Coverage must equal the OEM span, truncated to whole seconds.
  EXPECT_EQ(sat->StartTime(), static_cast<CORBA::Long>(start));
  EXPECT_EQ(sat->EndTime(), static_cast<CORBA::Long>(stop));
  // The fixed seed makes the 200 sample times the same on every run.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> when(start, stop);
  double worst = 0.0;
  for (int k = 0; k < 200; ++k) {
    const double t = when(random);
    CORBA::Boolean good = false;
    Chebychev::position_var p = sat->ComputePosition(t, good);
    ASSERT_TRUE(good) << t;
    double truth[6];
    orbit.state(t, truth);
    const double served[3] = {p[0], p[1], p[2]};
    // Accuracy is judged as the angle between the served and the true position, and the worst
    // sample must stay under 0.03 arcsec.
    worst = std::max(worst, angle_between(served, truth));
  }
  EXPECT_LT(worst, 0.03 * kArcsec);
  // good starts true, so EXPECT_FALSE proves the server cleared it for a time 1 s past coverage.
  CORBA::Boolean good = true;
  Chebychev::position_var outside = sat->ComputePosition(stop + 1.0, good);
  EXPECT_FALSE(good);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
