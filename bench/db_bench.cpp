// Database fetch latency with 100,000 rows in the table, on SQLite and on a
// throw-away PostgreSQL server: the point query (get_poly), the first eval
// at an interval not yet fetched, and a repeated eval served from the cache.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "db_support.h"
#include "sources/db/db_cheby.h"

namespace {

const int kRows = 100000;
const int kSpan = 60;  // seconds per row

struct bench_db {
  std::unique_ptr<test_database> db;
  std::string error;
};

// Fills a fresh database with kRows rows of target "BENCH".
bench_db* make(backend b) {
  bench_db* out = new bench_db;
  out->db.reset(new test_database(b));
  if (!out->db->error().empty()) {
    out->error = out->db->error();
    return out;
  }
  out->db->exec("BEGIN");
  for (int i = 0; i < kRows; ++i) {
    if (!out->db->insert(tagged_row("BENCH", i * kSpan, (i + 1) * kSpan, i, 9))) {
      out->error = "insert failed";
      break;
    }
  }
  out->db->exec("COMMIT");
  return out;
}

// Released at exit (before the PostgreSQL server they live on, which was
// set up first), so no database or file outlives the run.
bench_db* database(backend b) {
  static std::unique_ptr<bench_db> sqlite;
  static std::unique_ptr<bench_db> postgres;
  std::unique_ptr<bench_db>& slot = b == backend::sqlite ? sqlite : postgres;
  if (!slot) slot.reset(make(b));
  slot->db->select();
  return slot.get();
}

// The filled database of backend b; false, with the benchmark skipped, when
// it could not be made.
bool database_ready(benchmark::State& state, backend b) {
  bench_db* d = database(b);
  if (d->error.empty()) return true;
  state.SkipWithError(d->error.c_str());
  return false;
}

// A pseudo-random row index, the same sequence every run.
int next_row(unsigned* state) {
  *state = *state * 1103515245u + 12345u;
  return static_cast<int>((*state >> 8) % kRows);
}

void BM_GetPoly(benchmark::State& state, backend b) {
  if (!database_ready(state, b)) return;
  db_cheby source;
  char target[] = "BENCH";
  unsigned seed = 1;
  for (auto _ : state) {
    cheby_node* list = nullptr;
    const double t = next_row(&seed) * kSpan + kSpan / 2 + 0.25;
    if (source.get_poly(target, t, &list) != CHEBY_OK) {
      state.SkipWithError("no row");
      break;
    }
    source.free(&list);
  }
}

// Each iteration asks for an interval not fetched before: the lookup misses
// the registry and fetches one row.
void BM_EvalFirstAtNewInterval(benchmark::State& state, backend b) {
  if (!database_ready(state, b)) return;
  db_cheby source;
  char target[] = "BENCH";
  // The registry is process-wide: each backend walks intervals of its own
  // half of the table, so none was fetched before.
  static int next_interval[2] = {0, kRows / 2};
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

void BM_EvalRepeated(benchmark::State& state, backend b) {
  if (!database_ready(state, b)) return;
  db_cheby source;
  char target[] = "BENCH";
  double pos[6];
  double t = 1234.5;
  source.eval(target, CHEBY_POS, t, pos);
  for (auto _ : state) {
    source.eval(target, CHEBY_POS, t, pos);
    benchmark::DoNotOptimize(pos);
  }
}

BENCHMARK_CAPTURE(BM_GetPoly, sqlite, backend::sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetPoly, postgresql, backend::postgresql)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalFirstAtNewInterval, sqlite, backend::sqlite)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalFirstAtNewInterval, postgresql, backend::postgresql)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalRepeated, sqlite, backend::sqlite);
BENCHMARK_CAPTURE(BM_EvalRepeated, postgresql, backend::postgresql);

}  // namespace

BENCHMARK_MAIN();
