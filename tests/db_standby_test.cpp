// Serving from a hot standby: a PostgreSQL primary and a streaming-
// replication standby on loopback. cheby-db writes to the primary; a
// cheby-server whose DSQUERY names the standby answers from what has
// replicated, fails cleanly while the standby is down, and answers again
// once it is back, without being restarted.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db_server_support.h"
#include "db_tool_support.h"

namespace {

using cheby_e2e::ServerProcess;

// Bounds against hanging while replication catches up; not speed limits.
const int kWaitSteps = 600;
const auto kWaitStep = std::chrono::milliseconds(100);

std::string env_of(const pg_instance& pg) {
  return "DSQUERY=" + pg.dsquery() + " PGPASSFILE=" + pg.pgpass() + " ";
}

// Repeats attempt until it returns true or the bound runs out.
template <typename F>
bool eventually(F attempt) {
  for (int i = 0; i < kWaitSteps; ++i) {
    if (attempt()) return true;
    std::this_thread::sleep_for(kWaitStep);
  }
  return false;
}

TEST(DbStandby, ServerOnAStandbyAnswersReplicatedRowsAndOutlivesItsRestart) {
  pg_instance primary;
  ASSERT_TRUE(primary.started()) << "primary did not start";
  pg_instance standby(pg_instance::standby_of{primary});
  ASSERT_TRUE(standby.started()) << "standby did not start";
  TempDir files;
  const std::string db = "standby_" + std::to_string(getpid());

  // Rows go in on the primary only.
  write_poly(files.path("a.poly"), "SAT", 1000, 4);
  tool_result r = run_tool("init " + db, false, env_of(primary));
  ASSERT_EQ(r.status, 0) << r.out;
  r = run_tool("load " + db + " " + files.path("a.poly"), false, env_of(primary));
  ASSERT_EQ(r.status, 0) << r.out;
  // The standby refuses what a primary accepts.
  r = run_tool("load " + db + " " + files.path("a.poly"), false, env_of(standby));
  EXPECT_EQ(r.status, 1) << "a standby took a write: " << r.out;

  ServerProcess server;
  ASSERT_TRUE(server.start({}, {{"DSQUERY", standby.dsquery()},
                                {"PGPASSFILE", standby.pgpass()}}))
      << server.log();
  Chebychev::MTCheby_var sat;
  bool ok = false;
  ASSERT_TRUE(eventually([&] {
    sat = create(server, "SAT", "QARN_DB=" + db, &ok);
    return ok;
  })) << "the rows never reached the standby\n" << server.log();
  EXPECT_EQ(sat->StartTime(), 1000);
  EXPECT_EQ(sat->EndTime(), 1400);

  double got[6];
  double want[3];
  ASSERT_TRUE(position(sat, 1050.0, got)) << server.log();
  direct_position(poly_row("SAT", 1000, 0), 1050.0, want);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], kSumTolerance) << a;

  // Rows loaded while the server runs are answered once they replicate.
  write_poly(files.path("b.poly"), "LATE", 5000, 2);
  r = run_tool("load " + db + " " + files.path("b.poly"), false, env_of(primary));
  ASSERT_EQ(r.status, 0) << r.out;
  Chebychev::MTCheby_var late;
  EXPECT_TRUE(eventually([&] {
    late = create(server, "LATE", "QARN_DB=" + db, &ok);
    return ok;
  })) << server.log();

  // Standby down: requests that need it fail cleanly, the server stays up,
  // and what it already fetched still answers.
  ASSERT_EQ(standby.command("stop"), 0);
  EXPECT_FALSE(position(sat, 1150.0, got)) << "answered with the standby down";
  for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], 0.0);
  EXPECT_TRUE(position(sat, 1060.0, got)) << "a fetched interval needs no database";
  Chebychev::MTCheby_var during = create(server, "SAT", "QARN_DB=" + db, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(server.running()) << server.log();

  // Back up: the same server answers, the interval that failed included.
  ASSERT_EQ(standby.command("start"), 0);
  for (double t : {1150.0, 1250.0, 1399.5}) {
    ASSERT_TRUE(eventually([&] { return position(sat, t, got); })) << t << "\n" << server.log();
    const int i = static_cast<int>((t - 1000) / 100);
    direct_position(poly_row("SAT", 1000, i), t, want);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], kSumTolerance) << t << " axis " << a;
  }
  ASSERT_TRUE(position(late, 5150.0, got)) << server.log();
  direct_position(poly_row("LATE", 5000, 1), 5150.0, want);
  EXPECT_NEAR(got[0], want[0], kSumTolerance);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
