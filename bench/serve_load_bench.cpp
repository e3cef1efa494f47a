// The real cheby-server under load, on loopback.
//
// Lateness: a tracking client calls ComputePosition on a loaded target once
// every 2 ms, as an antenna controller does, and each call's lateness is the
// time from when it was due to when its answer arrived (a call that comes
// back late makes the next ones late too). Three conditions in one run:
//   idle          the tracking client alone;
//   loading       six other clients each load a 37 MB file of 100,000 nodes
//                 (distinct files, touched before every load so that each
//                 load reads and decodes its file afresh), three rounds;
//   locked_table  other clients ask a database target for intervals not yet
//                 fetched while a second PostgreSQL session holds
//                 LOCK TABLE on its table, so their queries wait for the lock.
// Each busy case reports its p99 beside the idle p99 of the same run.
//
// Memory: a separate server, one file of 1,000 nodes; its resident size
// after the first CreateCheby and after 10,000 calls of the same file.
//
//   serve_load_bench [benchmark options]
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db_server_support.h"
#include "polynomial/mt_cheby.h"

namespace {

using clock_type = std::chrono::steady_clock;

const auto kPeriod = std::chrono::milliseconds(2);
const int kTrackedNodes = 100;
const int kTrackedNodeSeconds = 600;
const int kLoadFiles = 6;
const int kLoadNodes = 100000;
const int kLoadRounds = 3;
const int kMemoryNodes = 1000;
const int kMemoryCalls = 10000;
// A server whose memory grows past this during the memory benchmark keeps
// each load: the run stops there rather than exhaust the machine.
const long kMemoryGiveUpKib = 1024 * 1024;

// Writes a polynomial file of count nodes of node_seconds each from start,
// degree degree, coefficients set apart by seed. Returns false on failure.
bool write_nodes(const std::string& path, const char* name, int start, int count,
                 int node_seconds, int degree, double seed) {
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  for (int i = 0; i < count; ++i) {
    cheby_node* node = new cheby_node{};
    node->start_time = start + i * node_seconds;
    node->end_time = node->start_time + node_seconds;
    node->degree = degree;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= degree; ++k) node->coef[a][k] = seed + 7000.0 / (k + 1) + a - 1e-3 * i;
    }
    *tail = node;
    tail = &node->next;
  }
  std::vector<char> file(path.begin(), path.end());
  file.push_back('\0');
  std::vector<char> target(name, name + std::strlen(name) + 1);
  char text[] = "load benchmark";
  int end = start + count * node_seconds;
  cheby_error err = mt_cheby::file(CHEBY_WRITE, file.data(), target.data(), text, &start, &end,
                                   &head);
  mt_cheby::free(&head);
  return err == CHEBY_OK;
}

struct lateness {
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  size_t calls = 0;
  long failures = 0;
};

// Calls target every kPeriod, at least min_calls times and until busy()
// turns false, and reports how late the answers came. Every call due before
// then is made, however late: a stall shows in every call it delayed.
template <typename Busy>
lateness track(Chebychev::MTCheby_ptr target, size_t min_calls, Busy busy) {
  std::vector<double> late_ms;
  late_ms.reserve(8192);
  lateness out;
  const auto start = clock_type::now();
  auto end = clock_type::time_point::max();
  double t = 1000000.0;
  for (size_t k = 0;; ++k) {
    const auto due = start + k * kPeriod;
    if (k >= min_calls && end == clock_type::time_point::max() && !busy()) {
      end = clock_type::now();
    }
    if (k >= min_calls && due >= end) break;
    std::this_thread::sleep_until(due);
    CORBA::Boolean ok = false;
    try {
      Chebychev::position_var p = target->ComputePosition(t, ok);
    } catch (const CORBA::Exception&) {
      ok = false;
    }
    out.failures += !ok;
    late_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - due).count());
    t += 37.0;
    if (t >= 1000000.0 + kTrackedNodes * kTrackedNodeSeconds) t = 1000000.0;
  }
  std::sort(late_ms.begin(), late_ms.end());
  out.calls = late_ms.size();
  out.p50_ms = late_ms[late_ms.size() / 2];
  out.p99_ms = late_ms[std::min(late_ms.size() - 1, late_ms.size() * 99 / 100)];
  out.max_ms = late_ms.back();
  return out;
}

// Everything the lateness benchmarks share, set up once in main.
struct setup {
  cheby_e2e::ServerProcess* server = nullptr;
  Chebychev::MTCheby_ptr tracked = Chebychev::MTCheby::_nil();
  std::vector<std::string> load_files;
  test_database* db = nullptr;
  Chebychev::MTCheby_ptr locked = Chebychev::MTCheby::_nil();
  double idle_p99_ms = 0;
} the;

void report(benchmark::State& state, const lateness& l) {
  state.counters["p50_ms"] = l.p50_ms;
  state.counters["p99_ms"] = l.p99_ms;
  state.counters["max_ms"] = l.max_ms;
  state.counters["calls"] = static_cast<double>(l.calls);
  if (the.idle_p99_ms > 0) state.counters["p99_vs_idle"] = l.p99_ms / the.idle_p99_ms;
  if (l.failures != 0) state.SkipWithError("the tracked target answered ok false");
}

void BM_Lateness_Idle(benchmark::State& state) {
  for (auto _ : state) {
    lateness l = track(the.tracked, 2500, [] { return false; });
    the.idle_p99_ms = 0;
    report(state, l);
    the.idle_p99_ms = l.p99_ms;
  }
}

void BM_Lateness_WhileLoading(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> running{kLoadFiles};
    std::atomic<int> loads{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> loaders;
    for (int f = 0; f < kLoadFiles; ++f) {
      loaders.emplace_back([&, f] {
        Chebychev::TargetFactory_var factory = the.server->factory();
        const std::string& path = the.load_files[f];
        for (int round = 0; round < kLoadRounds; ++round) {
          // A new modification time: the file counts as changed and is
          // read afresh.
          timespec times[2];
          clock_gettime(CLOCK_REALTIME, &times[0]);
          times[0].tv_sec += round;
          times[1] = times[0];
          utimensat(AT_FDCWD, path.c_str(), times, 0);
          CORBA::Boolean ok = false;
          std::string name = "LOAD" + std::to_string(f);
          Chebychev::MTCheby_var obj = factory->CreateCheby(name.c_str(), path.c_str(), ok);
          if (ok) {
            ++loads;
          } else {
            ++failed;
          }
        }
        --running;
      });
    }
    lateness l = track(the.tracked, 0, [&] { return running > 0; });
    for (auto& t : loaders) t.join();
    report(state, l);
    state.counters["loads"] = loads.load();
    if (failed != 0) state.SkipWithError("a load failed");
  }
}

void BM_Lateness_WhileATableIsLocked(benchmark::State& state) {
  if (the.db == nullptr) {
    state.SkipWithError("no PostgreSQL server");
    return;
  }
  for (auto _ : state) {
    if (!the.db->exec("BEGIN; LOCK TABLE qtmchebychev IN ACCESS EXCLUSIVE MODE")) {
      state.SkipWithError("cannot lock the table");
      return;
    }
    // Two clients each ask for two intervals in turn; every query waits
    // for the lock until the server's lock timeout (5 s) ends it.
    std::atomic<int> running{2};
    std::atomic<int> answered{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 2; ++w) {
      waiters.emplace_back([&, w] {
        for (int i = 0; i < 2; ++i) {
          CORBA::Boolean ok = false;
          Chebychev::position_var p = the.locked->ComputePosition(1000.0 * (2 * w + i) + 500, ok);
          answered += ok;
        }
        --running;
      });
    }
    lateness l = track(the.tracked, 0, [&] { return running > 0; });
    for (auto& t : waiters) t.join();
    the.db->exec("ROLLBACK");
    report(state, l);
    if (answered != 0) state.SkipWithError("a request was answered from a locked table");
  }
}

// Resident memory of a server after its thread count settled, KiB.
long server_rss_kib(const cheby_e2e::ServerProcess& server) {
  cheby_e2e::settled_thread_count(server.pid());
  return cheby_e2e::rss_kib(server.pid());
}

void BM_Memory_RepeatedCreateCheby(benchmark::State& state) {
  for (auto _ : state) {
    cheby_e2e::ServerProcess server;
    const std::string path = server.dir() + "/memory.poly";
    if (!server.start() ||
        !write_nodes(path, "MEMORY", 0, kMemoryNodes, 600, 15, 1.0)) {
      state.SkipWithError("setup failed");
      return;
    }
    Chebychev::TargetFactory_var factory = server.factory();
    auto create = [&] {
      CORBA::Boolean ok = false;
      Chebychev::MTCheby_var obj = factory->CreateCheby("MEMORY", path.c_str(), ok);
      return static_cast<bool>(ok);
    };
    bool ok = create();
    const long first = server_rss_kib(server);
    int calls = 1;
    long now = first;
    for (; calls < kMemoryCalls && ok; ++calls) {
      ok = create();
      if (calls % 500 == 0) {
        now = cheby_e2e::rss_kib(server.pid());
        if (now - first > kMemoryGiveUpKib) break;
      }
    }
    const long after = server_rss_kib(server);
    state.counters["calls"] = calls;
    state.counters["rss_first_MiB"] = first / 1024.0;
    state.counters["rss_after_MiB"] = after / 1024.0;
    state.counters["growth_MiB"] = (after - first) / 1024.0;
    server.stop();
    if (!ok) state.SkipWithError("CreateCheby failed");
    if (calls < kMemoryCalls) state.SkipWithError("memory grew past 1 GiB: stopped early");
  }
}

BENCHMARK(BM_Lateness_Idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lateness_WhileLoading)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lateness_WhileATableIsLocked)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Memory_RepeatedCreateCheby)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Every client thread gets a connection of its own, as separate client
  // processes would: no call waits in this process for another's.
  const char* options[][2] = {{"maxGIOPConnectionPerServer", "32"}, {nullptr, nullptr}};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", options);

  // The database first: the server reads DSQUERY at start.
  std::unique_ptr<test_database> db;
  if (pg_instance::shared().started()) {
    db.reset(new test_database(backend::postgresql));
    for (int i = 0; i < 4; ++i) {
      if (!db->error().empty() || !db->insert(tagged_row("LOCKED", 1000 * i, 1000 * (i + 1), i))) {
        db.reset();
        break;
      }
    }
  }
  cheby_e2e::ServerProcess server;
  if (!server.start({}, db ? server_env(*db) : std::map<std::string, std::string>{})) {
    std::fprintf(stderr, "serve_load_bench: cheby-server did not start\n%s", server.log().c_str());
    return 1;
  }
  the.server = &server;
  const std::string tracked = server.dir() + "/tracked.poly";
  bool files = write_nodes(tracked, "TRACKED", 1000000, kTrackedNodes, kTrackedNodeSeconds, 12, 0);
  for (int f = 0; f < kLoadFiles && files; ++f) {
    the.load_files.push_back(server.dir() + "/load" + std::to_string(f) + ".poly");
    files = write_nodes(the.load_files.back(), ("LOAD" + std::to_string(f)).c_str(), 0,
                        kLoadNodes, 60, 15, 100.0 * f);
  }
  Chebychev::TargetFactory_var factory = server.factory();
  CORBA::Boolean ok = false;
  the.tracked = factory->CreateCheby("TRACKED", tracked.c_str(), ok);
  if (!files || !ok) {
    std::fprintf(stderr, "serve_load_bench: setup failed\n");
    return 1;
  }
  if (db) {
    CORBA::Boolean found = false;
    the.locked = factory->CreateCheby("LOCKED", ("QARN_DB=" + db->name()).c_str(), found);
    if (found) the.db = db.get();
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CORBA::release(the.tracked);
  CORBA::release(the.locked);
  return server.stop() == 0 ? 0 : 1;
}
