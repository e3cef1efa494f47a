// Database fetch cost against table size, on SQLite and on a throw-away
// PostgreSQL server, each beside the same indexed query issued directly
// (SQLite's C API, libpq) with a statement prepared once, in the same run:
//   * the point fetch (get_poly) at 1,000, 100,000 and 1,000,000 rows;
//   * the first eval at an interval not yet fetched;
//   * repeated evals half a second past a row's end (fetched every time,
//     since the row's node does not cover the time): time, and the nodes and
//     resident memory each one adds;
//   * a repeated eval served from the registry.
// Every table holds one target (B<rows>) whose rows of 60 s follow each other, degree
// 9 with all 78 coefficients stored (zeros above the degree), as cheby-db
// loads them.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db_support.h"
#include "sources/db/db_cheby.h"
#include "sources/db/mt_cheby_query.h"

namespace {

const int kSpan = 60;  // seconds per row

// The target of the table of a given size: the registry is process-wide, so
// nodes fetched from one table must not answer for another.
std::string target_of(int rows) { return "B" + std::to_string(rows); }

// The point query as the source sends it, parameters in backend form:
// target (1) and second (2).
std::string point_sql(const char* p1, const char* p2) {
  std::string sql = "SELECT q.start_time stime, q.end_time etime, q.create_date ctime, q.degree deg";
  for (char axis : {'x', 'y', 'z'}) {
    for (int k = 1; k <= 26; ++k) {
      char column[24];
      std::snprintf(column, sizeof column, ", q.%cc_%02d %c%02d", axis, k, axis, k);
      sql += column;
    }
  }
  sql += std::string(" FROM qtmchebychev q WHERE q.target_id = ") + p1 +
         " AND q.start_time <= " + p2 + " AND q.end_time >= " + p2 +
         " AND q.start_time >= CAST(" + p2 +
         " AS BIGINT) - (SELECT max(CAST(s.end_time AS BIGINT) - s.start_time)"
         " FROM qtmchebychev s WHERE s.target_id = " + p1 +
         ") ORDER BY q.start_time DESC, q.end_time DESC, COALESCE(q.create_date, 0) DESC LIMIT 1";
  return sql;
}

// Rows 0 .. rows-1 of target_of(rows) made by the database itself: [60 i, 60 i + 60],
// xc_01 = i, yc_01 = i + 1, zc_01 = i + 2, orders 1..9 of each axis 1/k.
std::string fill_sql(backend b, int rows) {
  std::string columns = "target_id, start_time, end_time, create_date, degree";
  std::string values = "'" + target_of(rows) + "', i * 60, i * 60 + 60, 1000, 9";
  for (int a = 0; a < 3; ++a) {
    for (int k = 1; k <= 26; ++k) {
      char name[8];
      std::snprintf(name, sizeof name, "%cc_%02d", "xyz"[a], k);
      columns += std::string(", ") + name;
      char value[40];
      if (k == 1) {
        std::snprintf(value, sizeof value, ", i + %d.0", a);
      } else {
        std::snprintf(value, sizeof value, ", %.17g", k <= 10 ? 1.0 / (k - 1) : 0.0);
      }
      values += value;
    }
  }
  const std::string n = std::to_string(rows - 1);
  if (b == backend::sqlite) {
    return "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
           ") INSERT INTO qtmchebychev (" + columns + ") SELECT " + values + " FROM s";
  }
  return "INSERT INTO qtmchebychev (" + columns + ") SELECT " + values +
         " FROM generate_series(0, " + n + ") AS s(i); ANALYZE qtmchebychev";
}

struct bench_db {
  std::unique_ptr<test_database> db;
  std::string error;
  int rows = 0;
};

// One filled database per backend and size, made on first use and dropped
// at exit (before the PostgreSQL server they live on, which was set up
// first).
bench_db* database(backend b, int rows) {
  static std::map<std::pair<int, int>, std::unique_ptr<bench_db>> made;
  std::unique_ptr<bench_db>& slot = made[{static_cast<int>(b), rows}];
  if (!slot) {
    slot.reset(new bench_db);
    slot->rows = rows;
    slot->db.reset(new test_database(b));
    slot->error = slot->db->error();
    if (slot->error.empty() && !slot->db->exec(fill_sql(b, rows))) slot->error = "fill failed";
  }
  slot->db->select();
  return slot.get();
}

// The filled database; null, with the benchmark skipped, when it could not
// be made.
bench_db* database_ready(benchmark::State& state, backend b, int rows) {
  bench_db* d = database(b, rows);
  if (d->error.empty()) return d;
  state.SkipWithError(d->error.c_str());
  return nullptr;
}

// A pseudo-random row index, the same sequence every run.
int next_row(unsigned* state, int rows) {
  *state = *state * 1103515245u + 12345u;
  return static_cast<int>((*state >> 4) % static_cast<unsigned>(rows));
}

// Copies the current row's 82 columns into node, as the source does.
template <typename Int, typename Double>
void read_row(cheby_node* node, Int as_int, Double as_double) {
  node->start_time = as_int(0);
  node->end_time = as_int(1);
  node->create_date = as_int(2);
  node->degree = as_int(3);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < 26; ++k) node->coef[a][k] = as_double(4 + 26 * a + k);
  }
}

void BM_GetPoly(benchmark::State& state, backend b) {
  bench_db* d = database_ready(state, b, static_cast<int>(state.range(0)));
  if (d == nullptr) return;
  db_cheby source;
  std::string target = target_of(d->rows);
  unsigned seed = 1;
  for (auto _ : state) {
    cheby_node* list = nullptr;
    const int i = next_row(&seed, d->rows);
    if (source.get_poly(&target[0], i * kSpan + kSpan / 2 + 0.25, &list) != CHEBY_OK ||
        list->start_time != i * kSpan) {
      state.SkipWithError("wrong or no row");
      break;
    }
    source.free(&list);
  }
}

// The same query through SQLite's C API: prepared once, then bind, step,
// read the columns into a node, reset.
void BM_DirectSqlite(benchmark::State& state) {
  bench_db* d = database_ready(state, backend::sqlite, static_cast<int>(state.range(0)));
  if (d == nullptr) return;
  sqlite3* db = nullptr;
  const std::string file = d->db->dir() + "/" + d->db->name() + ".db";
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = point_sql("?1", "?2");
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  cheby_node node{};
  const std::string target = target_of(d->rows);
  unsigned seed = 1;
  for (auto _ : state) {
    const int i = next_row(&seed, d->rows);
    sqlite3_bind_text(stmt, 1, target.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, i * kSpan + kSpan / 2);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError("no row");
      break;
    }
    read_row(&node, [&](int c) { return sqlite3_column_int(stmt, c); },
             [&](int c) { return sqlite3_column_double(stmt, c); });
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(node);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The same query through libpq: prepared once, then executed with its two
// parameters as text, the columns read into a node.
void BM_DirectPostgres(benchmark::State& state) {
  bench_db* d = database_ready(state, backend::postgresql, static_cast<int>(state.range(0)));
  if (d == nullptr) return;
  const std::string conninfo = d->db->dsquery() + "/" + d->db->name();
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  PGresult* prepared = PQprepare(conn, "point", point_sql("$1", "$2").c_str(), 2, nullptr);
  const bool ready = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  if (!ready) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  cheby_node node{};
  const std::string target = target_of(d->rows);
  unsigned seed = 1;
  for (auto _ : state) {
    const int i = next_row(&seed, d->rows);
    const std::string second = std::to_string(i * kSpan + kSpan / 2);
    const char* values[2] = {target.c_str(), second.c_str()};
    PGresult* r = PQexecPrepared(conn, "point", 2, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      state.SkipWithError("no row");
      PQclear(r);
      break;
    }
    read_row(&node, [&](int c) { return std::atoi(PQgetvalue(r, 0, c)); },
             [&](int c) { return std::strtod(PQgetvalue(r, 0, c), nullptr); });
    PQclear(r);
    benchmark::DoNotOptimize(node);
  }
  PQfinish(conn);
}

const int kEvalRows = 100000;

// Each iteration asks for an interval not fetched before: the lookup misses
// the registry and fetches one row.
void BM_EvalFirstAtNewInterval(benchmark::State& state, backend b) {
  if (database_ready(state, b, kEvalRows) == nullptr) return;
  db_cheby source;
  std::string name = target_of(kEvalRows);
  char* target = &name[0];
  // The registry is process-wide: each backend walks intervals of its own
  // half of the table, so none was fetched before.
  static int next_interval[2] = {0, kEvalRows / 2};
  int& i = next_interval[b == backend::sqlite ? 0 : 1];
  double pos[6];
  for (auto _ : state) {
    if (source.eval(target, CHEBY_POS, i * kSpan + kSpan / 2 + 0.25, pos) != CHEBY_OK) {
      state.SkipWithError("eval failed");
      break;
    }
    ++i;
  }
}

// Nodes registered under target.
long registered_nodes(const std::string& target) {
  long n = 0;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (target == e->target) {
      for (cheby_node* p = e->head; p != nullptr; p = p->next) ++n;
    }
  }
  return n;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Half a second past the end of the last row of the first 1,000: the row is
// fetched on every eval. Counters: nodes and resident bytes added per eval.
void BM_EvalPastRowEnd(benchmark::State& state, backend b) {
  if (database_ready(state, b, 1000) == nullptr) return;
  db_cheby source;
  std::string target = target_of(1000);
  double pos[6];
  const double t = 1000 * kSpan + 0.5;
  source.eval(&target[0], CHEBY_POS, t, pos);
  const long nodes_before = registered_nodes(target);
  const long rss_before = resident_kb();
  for (auto _ : state) {
    if (source.eval(&target[0], CHEBY_POS, t, pos) != CHEBY_OK) {
      state.SkipWithError("eval failed");
      break;
    }
  }
  const double evals = static_cast<double>(state.iterations());
  state.counters["nodes_per_eval"] = (registered_nodes(target) - nodes_before) / evals;
  state.counters["rss_bytes_per_eval"] = (resident_kb() - rss_before) * 1024.0 / evals;
}

void BM_EvalRepeated(benchmark::State& state, backend b) {
  if (database_ready(state, b, kEvalRows) == nullptr) return;
  db_cheby source;
  std::string name = target_of(kEvalRows);
  char* target = &name[0];
  double pos[6];
  double t = 1234.5;
  source.eval(target, CHEBY_POS, t, pos);
  for (auto _ : state) {
    source.eval(target, CHEBY_POS, t, pos);
    benchmark::DoNotOptimize(pos);
  }
}

BENCHMARK_CAPTURE(BM_GetPoly, sqlite, backend::sqlite)
    ->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectSqlite)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetPoly, postgresql, backend::postgresql)
    ->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectPostgres)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalFirstAtNewInterval, sqlite, backend::sqlite)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalFirstAtNewInterval, postgresql, backend::postgresql)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalPastRowEnd, sqlite, backend::sqlite)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalPastRowEnd, postgresql, backend::postgresql)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalRepeated, sqlite, backend::sqlite);
BENCHMARK_CAPTURE(BM_EvalRepeated, postgresql, backend::postgresql);

}  // namespace

BENCHMARK_MAIN();
