// Position evaluation against a bare Clenshaw loop, and polynomial file
// reading against a plain read of the same bytes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "polynomial/mt_cheby.h"

namespace {

constexpr int kDegree = 15;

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

// The cheapest way to evaluate three degree-15 series: one plain Clenshaw
// loop per axis, no lookup, no normalisation branches.
void BM_HandClenshaw(benchmark::State& state) {
  cheby_node* n = make_node(0, 600);
  double t = 0.0;
  for (auto _ : state) {
    const double x = ((2.0 * t - n->start_time) - n->end_time) / (n->end_time - n->start_time);
    const double y = 2.0 * x;
    double out[3];
    for (int a = 0; a < 3; ++a) {
      const double* c = n->coef[a];
      double b0 = 0.0, b1 = 0.0, b2 = 0.0;
      for (int k = kDegree; k >= 1; --k) {
        b2 = b1;
        b1 = b0;
        b0 = c[k] - b2 + y * b1;
      }
      out[a] = c[0] / 2.0 - b1 + x * b0;
    }
    benchmark::DoNotOptimize(out);
    t += 0.37;
    if (t > 600.0) t = 0.0;
  }
  delete n;
}
BENCHMARK(BM_HandClenshaw);

void BM_EvalCachedNode(benchmark::State& state) {
  static cheby_list entry{"BENCH", make_node(0, 600), nullptr};
  if (entry.next == nullptr && mt_cheby::cheby_head != &entry) {
    entry.next = mt_cheby::cheby_head;
    mt_cheby::cheby_head = &entry;
  }
  mt_cheby store;
  char name[] = "BENCH";
  double t = 0.0;
  double pos[6];
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.eval(name, CHEBY_POS, t, pos));
    benchmark::DoNotOptimize(pos);
    t += 0.37;
    if (t > 600.0) t = 0.0;
  }
}
BENCHMARK(BM_EvalCachedNode);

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
