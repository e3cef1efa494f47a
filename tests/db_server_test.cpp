// The server answering from a database, end to end: cheby-server processes
// over IIOP on loopback, reading a SQLite file or a PostgreSQL database.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "db_server_support.h"

namespace {

using cheby_e2e::ServerProcess;

// Rows of target: intervals [1000 i, 1000 (i + 1)], i = 0..count-1.
void insert_rows(test_database& db, const std::string& target, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(db.insert(tagged_row(target, 1000 * i, 1000 * (i + 1), i + 1.5, 9)));
  }
}

// Position at t from the row that must answer: rows touch at multiples of
// 1000, and at a shared second the later row (greater start_time) answers.
void expected_position(const std::string& target, double t, double out[3]) {
  const int i = static_cast<int>(t / 1000);
  direct_position(tagged_row(target, 1000 * i, 1000 * (i + 1), i + 1.5, 9), t, out);
}

class DbServer : public db_backend_test {
};

TEST_P(DbServer, CreateChebyFromDatabaseAnswersAndFetchesLazily) {
  insert_rows(*db_, "SAT", 3);
  ServerProcess server;
  ASSERT_TRUE(server.start({}, server_env(*db_))) << server.log();
  bool ok = false;
  Chebychev::MTCheby_var sat = create(server, "SAT", "QARN_DB=" + db_->name(), &ok);
  ASSERT_TRUE(ok) << server.log();
  EXPECT_TRUE(sat->StatusOK());
  EXPECT_EQ(sat->StartTime(), 0);
  EXPECT_EQ(sat->EndTime(), 3000);
  EXPECT_NE(server.out().find("Creating SAT QARN_DB=" + db_->name() + "\n"), std::string::npos);

  for (double t : {0.0, 10.25, 999.5, 1250.0, 1500.0}) {
    double got[6];
    double want[3];
    ASSERT_TRUE(position(sat, t, got)) << t << server.log();
    expected_position("SAT", t, want);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(got[a], want[a], kSumTolerance) << "t " << t << " axis " << a;
    }
    for (int a = 3; a < 6; ++a) EXPECT_EQ(got[a], 0.0);
  }

  // The third interval was never asked for: once its row is gone the
  // server cannot answer there, while fetched intervals still answer.
  ASSERT_TRUE(db_->exec("DELETE FROM qtmchebychev WHERE start_time = 2000"));
  double got[6];
  EXPECT_FALSE(position(sat, 2500.0, got));
  EXPECT_TRUE(position(sat, 500.0, got));
  EXPECT_FALSE(position(sat, 3500.0, got)) << "after the coverage";

  Chebychev::MTCheby_var missing = create(server, "NOSUCH", "QARN_DB=" + db_->name(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(missing->StatusOK());
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_P(DbServer, DatabaseNameOutsideTheRuleIsRefusedAndServingGoesOn) {
  insert_rows(*db_, "SAT", 1);
  ServerProcess server;
  ASSERT_TRUE(server.start({}, server_env(*db_))) << server.log();
  bool ok = true;
  for (const char* name : {"../etc/passwd", "a b", "x;y", "host=127.0.0.1 dbname=postgres"}) {
    Chebychev::MTCheby_var bad = create(server, "SAT", std::string("QARN_DB=") + name, &ok);
    EXPECT_FALSE(ok) << name;
  }
  EXPECT_NE(server.err().find("database name refused"), std::string::npos) << server.log();
  Chebychev::MTCheby_var good = create(server, "SAT", "QARN_DB=" + db_->name(), &ok);
  EXPECT_TRUE(ok) << server.log();
  double got[6];
  EXPECT_TRUE(position(good, 100.0, got));
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Resident memory of a process in kB (-1 when unreadable).
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Requests half a second past a row's end fetch the row every time (its
// node does not cover the time) and are answered from it; the row is held
// once, so the server's memory does not grow with them. Registered again
// each time, 4000 copies would take about 2.6 MB.
TEST_P(DbServer, RequestsJustPastARowsEndAreAnsweredWithoutGrowingMemory) {
  insert_rows(*db_, "SAT", 2);
  ServerProcess server;
  ASSERT_TRUE(server.start({}, server_env(*db_))) << server.log();
  bool ok = false;
  Chebychev::MTCheby_var sat = create(server, "SAT", "QARN_DB=" + db_->name(), &ok);
  ASSERT_TRUE(ok) << server.log();
  // 2000.5 lies past the last row, which ends at 2000, within its second.
  const db_row last = tagged_row("SAT", 1000, 2000, 2.5, 9);
  double want[3];
  direct_position(last, 2000.5, want);
  auto ask = [&](int times) {
    for (int n = 0; n < times; ++n) {
      double got[6];
      if (!position(sat, 2000.5, got)) return false;
      for (int a = 0; a < 3; ++a) {
        if (std::fabs(got[a] - want[a]) > kSumTolerance) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(ask(300)) << server.log();  // settles buffers and caches
  const long before = resident_kb(server.pid());
  ASSERT_TRUE(ask(4000)) << server.log();
  const long after = resident_kb(server.pid());
  ASSERT_GT(before, 0);
  // Sanitizer builds keep freed memory in quarantine: no bound there.
  if (cheby_e2e::kMemoryIsMeasurable) {
    EXPECT_LT(after - before, 1024) << "resident memory grew from " << before << " kB to "
                                    << after << " kB";
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_P(DbServer, StatesInABatchFollowThePositionRulesForDatabaseTargets) {
  insert_rows(*db_, "SAT", 3);
  ServerProcess server;
  ASSERT_TRUE(server.start({}, server_env(*db_))) << server.log();
  bool ok = false;
  Chebychev::MTCheby_var sat = create(server, "SAT", "QARN_DB=" + db_->name(), &ok);
  ASSERT_TRUE(ok) << server.log();
  Chebychev::MTChebyStates_var states = Chebychev::MTChebyStates::_narrow(sat.in());
  ASSERT_FALSE(CORBA::is_nil(states.in()));
  // The third row goes before anything is fetched: inside the coverage,
  // yet no row answers there.
  ASSERT_TRUE(db_->exec("DELETE FROM qtmchebychev WHERE start_time = 2000"));
  struct Case {
    double t;
    bool ok;
  } cases[] = {{500.0, true}, {2500.0, false}, {1500.0, true}, {3500.0, false},
               {std::nan(""), false}, {1e10, false}, {10.0, true}};
  Chebychev::TimeList times;
  times.length(sizeof(cases) / sizeof(cases[0]));
  for (CORBA::ULong i = 0; i < times.length(); ++i) times[i] = cases[i].t;
  Chebychev::OkList_var oks;
  Chebychev::StateList_var batch = states->ComputeStates(times, true, oks.out());
  ASSERT_EQ(batch->length(), times.length());
  for (CORBA::ULong i = 0; i < times.length(); ++i) {
    SCOPED_TRACE("t " + std::to_string(cases[i].t));
    EXPECT_EQ(bool(oks[i]), cases[i].ok);
    CORBA::Boolean single_ok = !cases[i].ok;
    Chebychev::position_var single = states->ComputeState(cases[i].t, single_ok);
    EXPECT_EQ(bool(single_ok), cases[i].ok);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(batch[i][k], single[k]) << "element " << k;
    double want[3];
    if (cases[i].ok) expected_position("SAT", cases[i].t, want);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(batch[i][a], cases[i].ok ? want[a] : 0.0, kSumTolerance) << "axis " << a;
    }
    if (!cases[i].ok) {
      for (int k = 3; k < 6; ++k) EXPECT_EQ(batch[i][k], 0.0);
    }
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Backends, DbServer,
                         ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return backend_label(info.param);
                         });

TEST(DbServerPostgres, RestartOfThePostgresServerIsSurvived) {
  pg_instance own;  // the shared server must stay up for the other tests
  ASSERT_TRUE(own.started());
  test_database db(backend::postgresql, &own);
  ASSERT_EQ(db.error(), "");
  insert_rows(db, "SAT", 4);
  ServerProcess server;
  ASSERT_TRUE(server.start({}, server_env(db))) << server.log();
  bool ok = false;
  Chebychev::MTCheby_var sat = create(server, "SAT", "QARN_DB=" + db.name(), &ok);
  ASSERT_TRUE(ok) << server.log();
  double got[6];
  ASSERT_TRUE(position(sat, 500.0, got));

  ASSERT_EQ(own.command("stop"), 0);
  EXPECT_FALSE(position(sat, 1500.0, got)) << "the database is down";
  EXPECT_TRUE(position(sat, 600.0, got)) << "a fetched interval needs no database";
  Chebychev::MTCheby_var during = create(server, "SAT", "QARN_DB=" + db.name(), &ok);
  EXPECT_FALSE(ok);

  ASSERT_EQ(own.command("start"), 0);
  double want[3];
  for (double t : {1500.0, 2500.0, 3500.0}) {
    ASSERT_TRUE(position(sat, t, got)) << t << server.log();
    expected_position("SAT", t, want);
    EXPECT_NEAR(got[0], want[0], kSumTolerance) << t;
  }
  Chebychev::MTCheby_var after = create(server, "SAT", "QARN_DB=" + db.name(), &ok);
  EXPECT_TRUE(ok) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(DbServerPostgres, TwoServersOnOneDatabaseGiveIdenticalAnswers) {
  ASSERT_TRUE(pg_instance::shared().started());
  test_database db(backend::postgresql);
  ASSERT_EQ(db.error(), "");
  insert_rows(db, "SATA", 5);
  insert_rows(db, "SATB", 2);
  ServerProcess first;
  ServerProcess second;
  ASSERT_TRUE(first.start({}, server_env(db))) << first.log();
  ASSERT_TRUE(second.start({}, server_env(db))) << second.log();
  for (const char* target : {"SATA", "SATB"}) {
    bool ok1 = false;
    bool ok2 = false;
    Chebychev::MTCheby_var a = create(first, target, "QARN_DB=" + db.name(), &ok1);
    Chebychev::MTCheby_var b = create(second, target, "QARN_DB=" + db.name(), &ok2);
    ASSERT_TRUE(ok1 && ok2) << target;
    EXPECT_EQ(a->StartTime(), b->StartTime()) << target;
    EXPECT_EQ(a->EndTime(), b->EndTime()) << target;
    for (double t = -250.0; t <= 5250.0; t += 137.25) {
      double pa[6];
      double pb[6];
      const bool ga = position(a, t, pa);
      const bool gb = position(b, t, pb);
      ASSERT_EQ(ga, gb) << target << " t " << t;
      for (int k = 0; k < 6; ++k) EXPECT_EQ(pa[k], pb[k]) << target << " t " << t;
    }
  }
  EXPECT_EQ(first.stop(), 0) << first.log();
  EXPECT_EQ(second.stop(), 0) << second.log();
}

}  // namespace
