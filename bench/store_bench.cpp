// Position evaluation against the same arithmetic on nodes already in
// hand, and polynomial file reading against a plain read of the same bytes.
//
// References, each the fastest honest form of the same work in this build:
//   BM_PlainClenshaw      three degree-15 series side by side, the store's
//                         arithmetic, over coefficients copied into a local
//                         array: no lookup, no lock, no checks
//   BM_NodesInHand/N      the same loop on the node each random time falls
//                         in, found through a pointer array made beforehand
//   BM_RoundRobinInHand/T the same for T targets asked in turn
//   BM_IndexOnly/N        (no reference: the index alone, to show the floor)
//   BM_RoundRobinIndexOnly/T  (the same for round robin)
//   BM_PlainReadSameBytes one fread of the whole file
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "polynomial/clenshaw_axes.h"
#include "polynomial/index.h"
#include "polynomial/mt_cheby.h"

namespace {

constexpr int kDegree = 15;
constexpr int kNodeLength = 600;

cheby_node* make_node(int start, int end) {
  cheby_node* n = new cheby_node();
  n->start_time = start;
  n->end_time = end;
  n->degree = kDegree;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= kDegree; ++k) n->coef[a][k] = std::ldexp(std::sin(1.0 + a + k), -3 * k) * 7000.0;
  }
  return n;
}

// A list of count even nodes from 0, registered under name by putting an
// entry in front of the registry; returns the nodes in order.
std::vector<cheby_node*> register_target(const std::string& name, int count) {
  std::vector<cheby_node*> nodes(static_cast<size_t>(count));
  cheby_node* head = nullptr;
  for (int i = count - 1; i >= 0; --i) {
    cheby_node* n = make_node(i * kNodeLength, (i + 1) * kNodeLength);
    n->next = head;
    head = n;
    nodes[static_cast<size_t>(i)] = n;
  }
  cheby_list* e = new cheby_list();
  std::strncpy(e->target, name.c_str(), CHEBY_TARGET_NAME_LEN);
  e->head = head;
  e->next = mt_cheby::cheby_head;
  mt_cheby::cheby_head = e;
  return nodes;
}

// The three series of one node at x, side by side: the store's own
// arithmetic (Clenshaw's recurrence, Reinsch's form near the ends), the
// very code the store runs, inline here; degree is a run-time value as in
// the store.
inline void plain_axes(const double (*coef)[26], int n, double x, double* out) {
  cheby_store::eval_axes(n, coef, x, out);
}

inline void plain_node(const cheby_node* node, double t, double* out) {
  const double x = ((2.0 * t - node->start_time) - node->end_time) /
                   static_cast<double>(node->end_time - node->start_time);
  plain_axes(node->coef, node->degree, x, out);
}

void BM_PlainClenshaw(benchmark::State& state) {
  cheby_node* node = make_node(0, kNodeLength);
  double c[3][26];
  std::memcpy(c, node->coef, sizeof c);
  int n = kDegree;
  double t = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(c);
    const double x = ((2.0 * t - 0) - kNodeLength) / kNodeLength;
    double out[3];
    plain_axes(c, n, x, out);
    benchmark::DoNotOptimize(out);
    t += 0.37;
    if (t > kNodeLength) t = 0.0;
  }
  delete node;
}
BENCHMARK(BM_PlainClenshaw);

void BM_EvalCached(benchmark::State& state) {
  static std::vector<cheby_node*> nodes = register_target("B-CACHED", 1);
  mt_cheby store;
  char name[] = "B-CACHED";
  double t = 0.0;
  double pos[6];
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.eval(name, CHEBY_POS, t, pos));
    benchmark::DoNotOptimize(pos);
    t += 0.37;
    if (t > kNodeLength) t = 0.0;
  }
}
BENCHMARK(BM_EvalCached);

// eval_many over 1,000 times 0.37 s apart, per time.
void BM_EvalManyPerTime(benchmark::State& state) {
  static std::vector<cheby_node*> nodes = register_target("B-MANY", 10);
  mt_cheby store;
  char name[] = "B-MANY";
  std::vector<double> times(1000);
  for (size_t i = 0; i < times.size(); ++i) times[i] = 0.37 * static_cast<double>(i);
  std::vector<double> states(6 * times.size());
  std::vector<cheby_error> codes(times.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.eval_many(name, CHEBY_POS, times.data(),
                                             static_cast<int>(times.size()), states.data(),
                                             codes.data()));
    benchmark::DoNotOptimize(states.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(times.size()));
  state.counters["ns_per_time"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(times.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EvalManyPerTime);

// Random times over one target of N nodes.
constexpr size_t kRandomTimes = 1 << 16;

std::vector<double> random_times(int nodes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> when(0.0, static_cast<double>(nodes) * kNodeLength);
  std::vector<double> t(kRandomTimes);
  for (double& x : t) x = when(rng);
  return t;
}

const std::vector<cheby_node*>& big_target(int n) {
  static std::vector<std::vector<cheby_node*>> made(3);
  const size_t slot = n == 1000 ? 0 : n == 100000 ? 1 : 2;
  if (made[slot].empty()) made[slot] = register_target("B-RND-" + std::to_string(n), n);
  return made[slot];
}

void BM_EvalRandom(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  big_target(n);
  const std::string name_s = "B-RND-" + std::to_string(n);
  char name[CHEBY_TARGET_NAME_LEN + 1];
  std::strcpy(name, name_s.c_str());
  const std::vector<double> times = random_times(n, 1);
  mt_cheby store;
  double pos[6];
  store.eval(name, CHEBY_POS, 0.0, pos);  // indexes the list
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.eval(name, CHEBY_POS, times[i], pos));
    benchmark::DoNotOptimize(pos);
    i = (i + 1) & (kRandomTimes - 1);
  }
}
BENCHMARK(BM_EvalRandom)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_NodesInHand(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<cheby_node*>& nodes = big_target(n);
  const std::vector<double> times = random_times(n, 1);
  std::vector<cheby_node*> chosen(kRandomTimes);
  for (size_t i = 0; i < kRandomTimes; ++i) {
    chosen[i] = nodes[static_cast<size_t>(times[i] / kNodeLength)];
  }
  size_t i = 0;
  for (auto _ : state) {
    double out[3];
    plain_node(chosen[i], times[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kRandomTimes - 1);
  }
}
BENCHMARK(BM_NodesInHand)->Arg(1000)->Arg(100000)->Arg(1000000);

// Where the floor of a lookup lies: the node of each random time found by
// an index of the list alone (the store's own, with no lock, no name and no
// cache), then the plain loop. Not a reference: it shows what reading any
// index costs against pointers in hand.
void BM_IndexOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<cheby_node*>& nodes = big_target(n);
  const std::vector<double> times = random_times(n, 1);
  node_index index;
  index.build(nodes.front());
  size_t i = 0;
  for (auto _ : state) {
    double out[3];
    plain_node(index.find(times[i]), times[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kRandomTimes - 1);
  }
}
BENCHMARK(BM_IndexOnly)->Arg(1000)->Arg(100000)->Arg(1000000);

// T targets of 20 nodes each, asked in turn, each at its own random time.
struct round_robin {
  std::vector<std::string> names;
  std::vector<double> times;        // one sequence, times[i] for target i % T
  std::vector<cheby_node*> chosen;  // the node each request falls in
  std::vector<cheby_node*> heads;   // the list of each target
};

const round_robin& targets(int count) {
  static std::vector<round_robin> made(3);
  const size_t slot = count == 1 ? 0 : count == 100 ? 1 : 2;
  round_robin& r = made[slot];
  if (r.names.empty()) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> when(0.0, 20.0 * kNodeLength);
    std::vector<std::vector<cheby_node*>> lists;
    for (int i = 0; i < count; ++i) {
      r.names.push_back("B-RR" + std::to_string(count) + "-" + std::to_string(i));
      lists.push_back(register_target(r.names.back(), 20));
      r.heads.push_back(lists.back().front());
    }
    for (size_t k = 0; k < kRandomTimes; ++k) {
      r.times.push_back(when(rng));
      r.chosen.push_back(lists[k % static_cast<size_t>(count)]
                              [static_cast<size_t>(r.times.back() / kNodeLength)]);
    }
  }
  return r;
}

void BM_RoundRobin(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const round_robin& r = targets(count);
  std::vector<std::array<char, CHEBY_TARGET_NAME_LEN + 1>> names(r.names.size());
  for (size_t i = 0; i < names.size(); ++i) std::strcpy(names[i].data(), r.names[i].c_str());
  mt_cheby store;
  double pos[6];
  for (auto& n : names) store.eval(n.data(), CHEBY_POS, 0.0, pos);  // indexes every list
  size_t i = 0;
  size_t target = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.eval(names[target].data(), CHEBY_POS, r.times[i], pos));
    benchmark::DoNotOptimize(pos);
    i = (i + 1) & (kRandomTimes - 1);
    if (++target == names.size()) target = 0;
    if (i == 0) target = 0;
  }
}
BENCHMARK(BM_RoundRobin)->Arg(1)->Arg(100)->Arg(10000);

void BM_RoundRobinInHand(benchmark::State& state) {
  const round_robin& r = targets(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    double out[3];
    plain_node(r.chosen[i], r.times[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kRandomTimes - 1);
  }
}
BENCHMARK(BM_RoundRobinInHand)->Arg(1)->Arg(100)->Arg(10000);

// The floor for round robin, as BM_IndexOnly: each target's node found by
// an index of its list held in an array by target (no lock, no name).
void BM_RoundRobinIndexOnly(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const round_robin& r = targets(count);
  std::vector<std::unique_ptr<node_index>> indexes;
  for (int k = 0; k < count; ++k) {
    indexes.emplace_back(new node_index());
    indexes.back()->build(r.heads[static_cast<size_t>(k)]);
  }
  size_t i = 0;
  size_t target = 0;
  for (auto _ : state) {
    double out[3];
    plain_node(indexes[target]->find(r.times[i]), r.times[i], out);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kRandomTimes - 1);
    if (++target == indexes.size()) target = 0;
    if (i == 0) target = 0;
  }
}
BENCHMARK(BM_RoundRobinIndexOnly)->Arg(1)->Arg(100)->Arg(10000);

// A polynomial file of 100,000 degree-15 nodes, written once.
const std::string& big_file() {
  static std::string path;
  if (path.empty()) {
    path = "/tmp/cheby-bench-" + std::to_string(getpid()) + ".poly";
    cheby_node* head = nullptr;
    for (int i = 100000 - 1; i >= 0; --i) {
      cheby_node* n = make_node(i * 600, i * 600 + 600);
      n->next = head;
      head = n;
    }
    mt_cheby store;
    char target[] = "BIG", text[] = "benchmark";
    int start = 0, end = 100000 * 600;
    if (store.file(CHEBY_WRITE, &path[0], target, text, &start, &end, &head) != CHEBY_OK) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::abort();
    }
    store.free(&head);
    std::atexit([] { std::remove(path.c_str()); });
  }
  return path;
}

long file_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return n;
}

void BM_ReadPolyFile100k(benchmark::State& state) {
  std::string path = big_file();
  const long bytes = file_size(path);
  mt_cheby store;
  for (auto _ : state) {
    char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
    int start, end;
    cheby_node* list = nullptr;
    if (store.file(CHEBY_READ, &path[0], target, text, &start, &end, &list) != CHEBY_OK) {
      state.SkipWithError("read failed");
      break;
    }
    state.PauseTiming();
    store.free(&list);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["nodes_per_s"] = benchmark::Counter(state.iterations() * 100000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPolyFile100k)->Unit(benchmark::kMillisecond);

void BM_PlainReadSameBytes(benchmark::State& state) {
  std::string path = big_file();
  const long bytes = file_size(path);
  std::vector<char> buf(static_cast<size_t>(bytes));
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    size_t got = std::fread(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PlainReadSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
