// Databases for the tests, on both backends: a fresh SQLite file in a
// temporary directory, or a fresh database on the shared test PostgreSQL
// server (started by the CTest fixture and named by CHEBY_PG_DIR, or started
// here for the life of the process when run by hand). Each test database
// selects itself through DSQUERY and QARN_DB, as the server does.
#ifndef CHEBY_TESTS_DB_SUPPORT_H_
#define CHEBY_TESTS_DB_SUPPORT_H_

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/rkdb_backend.h"
#include "test_util.h"

enum class backend { sqlite, postgresql };

inline std::string backend_label(backend b) {
  return b == backend::sqlite ? "SQLite" : "PostgreSQL";
}

inline std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A PostgreSQL server started through tests/e2e/pg_server.sh.
class pg_instance {
 public:
  // Starts a server of its own in a new temporary directory.
  pg_instance() : owned_(true) {
    dir_ = tmp_.root();
    started_ = command("start") == 0;
  }
  // Uses the server already running in dir.
  explicit pg_instance(std::string dir) : dir_(std::move(dir)), owned_(false), started_(true) {}
  // Starts a hot standby of primary (streaming replication) in a new
  // temporary directory.
  struct standby_of {
    const pg_instance& primary;
  };
  explicit pg_instance(standby_of s) : owned_(true) {
    dir_ = tmp_.root();
    started_ = command((std::string("standby ") + dir_ + " " + s.primary.dir_).c_str(), false) == 0;
  }
  ~pg_instance() {
    if (owned_) command("destroy");
  }

  // Runs pg_server.sh with verb on this server's directory (with_dir), or
  // with verb alone.
  int command(const char* verb, bool with_dir = true) const {
    const std::string cmd = std::string(CHEBY_PG_SCRIPT) + " " + verb +
                            (with_dir ? " " + dir_ : std::string()) + " >/dev/null";
    return std::system(cmd.c_str());
  }
  bool started() const { return started_; }
  std::string dsquery() const { return read_first_line(dir_ + "/dsquery"); }
  std::string pgpass() const { return dir_ + "/pgpass"; }
  std::string password() const { return read_first_line(dir_ + "/password"); }

  // The shared server of the test process.
  static const pg_instance& shared() {
    static std::unique_ptr<pg_instance> server;
    if (!server) {
      const char* dir = std::getenv("CHEBY_PG_DIR");
      server.reset(dir != nullptr && *dir != '\0' ? new pg_instance(dir) : new pg_instance());
    }
    return *server;
  }

 private:
  TempDir tmp_;
  std::string dir_;
  bool owned_;
  bool started_;
};

// One row of qtmchebychev.
struct db_row {
  std::string target;
  int start_time = 0;
  int end_time = 0;
  int create_date = 0;
  int degree = 0;
  double coef[3][26] = {};
};

// A fresh database holding the empty table, selected through DSQUERY and
// QARN_DB; dropped at the end.
class test_database {
 public:
  explicit test_database(backend b, const pg_instance* server = nullptr) : kind_(b) {
    static int counter = 0;
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    if (b == backend::sqlite) {
      dsquery_ = "sqlite:" + dir_.root();
    } else {
      const pg_instance& pg = server != nullptr ? *server : pg_instance::shared();
      dsquery_ = pg.dsquery();
      setenv("PGPASSFILE", pg.pgpass().c_str(), 1);
    }
    select();
    std::string error;
    if (!rkdb::resolve(dsquery_.c_str(), name_.c_str(), &where_, &error) ||
        !rkdb::create_database(where_, &error) ||
        !(conn_ = rkdb::open(where_, rkdb::open_mode::read_write, &error)) ||
        !conn_->exec_script(rkdb::schema_sql(), &error)) {
      error_ = error.empty() ? "cannot set up the database" : error;
    }
  }
  ~test_database() {
    conn_.reset();
    if (kind_ == backend::postgresql && error_.empty()) {
      rkdb::location admin = where_;
      admin.database = "postgres";
      std::string error;
      auto conn = rkdb::open(admin, rkdb::open_mode::read_write, &error);
      if (conn) conn->exec_script("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", &error);
    }
  }

  // Empty when the database is ready, else why not.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& dsquery() const { return dsquery_; }
  const std::string& dir() const { return dir_.root(); }
  rkdb::connection& conn() { return *conn_; }

  // Points DSQUERY and QARN_DB at this database.
  void select() const {
    setenv("DSQUERY", dsquery_.c_str(), 1);
    setenv("QARN_DB", name_.c_str(), 1);
  }

  bool insert(const db_row& r) {
    std::string columns = "target_id, start_time, end_time, create_date, degree";
    std::string values = "@target_id, @start_time, @end_time, @create_date, @degree";
    std::vector<std::pair<std::string, rkdb::value>> params = {
        {"target_id", rkdb::value::of_text(r.target)},
        {"start_time", rkdb::value::of_int(r.start_time)},
        {"end_time", rkdb::value::of_int(r.end_time)},
        {"create_date", rkdb::value::of_int(r.create_date)},
        {"degree", rkdb::value::of_int(r.degree)},
    };
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k < 26; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "%cc_%02d", "xyz"[a], k + 1);
        columns += std::string(", ") + name;
        values += std::string(", @") + name;
        params.emplace_back(name, rkdb::value::of_double(r.coef[a][k]));
      }
    }
    std::string error;
    const bool ok = rkdb::run(*conn_, "INSERT INTO qtmchebychev (" + columns + ") VALUES (" +
                                          values + ")", params, &error);
    if (!ok) std::fprintf(stderr, "insert failed: %s\n", error.c_str());
    return ok;
  }

  // PostgreSQL: sessions of this database waiting for a lock (-1 when the
  // count cannot be read).
  long long lock_waiters() {
    std::string error;
    // Within a transaction (one holding a lock, say) the activity view is
    // read once and kept: drop that copy to see the sessions as they are.
    if (!conn_->exec_script("SELECT pg_stat_clear_snapshot()", &error) ||
        !conn_->execute("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                        "current_database() AND wait_event_type = 'Lock'",
                        {}, &error) ||
        conn_->step(&error) != 1) {
      conn_->finish();
      return -1;
    }
    const long long n = conn_->column_int(0);
    conn_->finish();
    return n;
  }

  // Runs a statement without parameters (for rows the helper cannot write).
  bool exec(const std::string& sql) {
    std::string error;
    const bool ok = conn_->exec_script(sql, &error);
    if (!ok) std::fprintf(stderr, "exec failed: %s\n", error.c_str());
    return ok;
  }

 private:
  backend kind_;
  TempDir dir_;
  std::string name_;
  std::string dsquery_;
  rkdb::location where_;
  std::unique_ptr<rkdb::connection> conn_;
  std::string error_;
};

// A row of a given span whose coefficients identify it: coef[a][k] =
// tag + a + k / 100.
inline db_row tagged_row(const std::string& target, int start, int end, double tag,
                         int degree = 5) {
  db_row r;
  r.target = target;
  r.start_time = start;
  r.end_time = end;
  r.create_date = 1000;
  r.degree = degree;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= degree; ++k) r.coef[a][k] = tag + a + k / 100.0;
  }
  return r;
}

// T_k(x) from its closed forms: cos(k acos x) inside [-1, 1], and
// +-cosh(k acosh |x|) outside (a time in the fraction of a second past a
// row's end).
inline double chebyshev_t(int k, double x) {
  if (x > 1.0) return std::cosh(k * std::acosh(x));
  if (x < -1.0) return (k % 2 ? -1.0 : 1.0) * std::cosh(k * std::acosh(-x));
  return std::cos(k * std::acos(x));
}

// Position of row r at time t by the direct Chebyshev sum
// c0/2 + sum ck T_k(x), x the normalised time: independent of the store's
// Clenshaw evaluation, so it agrees with it to rounding only.
inline void direct_position(const db_row& r, double t, double out[3]) {
  const double x = (2.0 * t - r.start_time - r.end_time) / (static_cast<double>(r.end_time) - r.start_time);
  for (int a = 0; a < 3; ++a) {
    double sum = r.coef[a][0] / 2.0;
    for (int k = 1; k <= r.degree; ++k) sum += r.coef[a][k] * chebyshev_t(k, x);
    out[a] = sum;
  }
}

// Agreement of an evaluated position with a direct sum: rounding only.
constexpr double kSumTolerance = 1e-9;

// Target names unique within the process, since the node registry is
// process-wide and keeps what earlier tests fetched.
inline std::string unique_target(const char* stem) {
  static int counter = 0;
  return std::string(stem) + std::to_string(++counter);
}

// Base of the suites run once per backend: a fresh test database in db_,
// on the shared PostgreSQL server for the PostgreSQL case.
class db_backend_test : public ::testing::TestWithParam<backend> {
 protected:
  void SetUp() override {
    if (GetParam() == backend::postgresql) {
      ASSERT_TRUE(pg_instance::shared().started()) << "test PostgreSQL server did not start";
    }
    db_.reset(new test_database(GetParam()));
    ASSERT_EQ(db_->error(), "");
  }
  std::unique_ptr<test_database> db_;
};

#endif  // CHEBY_TESTS_DB_SUPPORT_H_
