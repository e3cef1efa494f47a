// The adaptive fit of one day of a low-Earth-orbit Keplerian orbit sampled
// every 10 s at 0.01": fitted nodes per second and state evaluations (calls
// of get_state) per second, with the analytic orbit as the state source so
// that the figures measure the engine, not a file reader.
#include <benchmark/benchmark.h>

#include "polynomial/mt_cheby.h"
#include "tests/kepler.h"

namespace {

class kepler_source : public mt_cheby {
 public:
  kepler_orbit orbit;
  long long states = 0;
  cheby_error get_state(double* time, double, cheby_pos_vel, double* state) override {
    ++states;
    orbit.state(*time, state);
    return CHEBY_OK;
  }
};

// Argument: the largest degree (degrees up to one less are tried).
void BM_FitLeoDay(benchmark::State& state) {
  kepler_source source;
  source.orbit.a = 6778.0;
  source.orbit.e = 0.001;
  char target[] = "BENCHLEO";
  const int max_deg = static_cast<int>(state.range(0));
  long long nodes = 0;
  int degree_sum = 0;
  for (auto _ : state) {
    cheby_node* list = nullptr;
    if (source.fit(target, 0, 86400, CHEBY_MIN_DEG, max_deg, 0.01 * kArcsec, 10, 0, &list) !=
        CHEBY_OK) {
      state.SkipWithError("fit failed");
      return;
    }
    degree_sum = 0;
    int count = 0;
    for (cheby_node* n = list; n != nullptr; n = n->next, ++count) degree_sum += n->degree;
    nodes += count;
    state.counters["nodes_per_fit"] = count;
    state.counters["mean_degree"] = static_cast<double>(degree_sum) / count;
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
  state.counters["states/s"] =
      benchmark::Counter(static_cast<double>(source.states), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FitLeoDay)->Arg(12)->Arg(18)->Arg(25)->Unit(benchmark::kMillisecond);

// The state source alone, for scale: what one get_state of the analytic
// orbit costs.
void BM_KeplerState(benchmark::State& state) {
  kepler_orbit orbit;
  orbit.a = 6778.0;
  orbit.e = 0.001;
  double t = 0.0, s[6];
  for (auto _ : state) {
    orbit.state(t, s);
    benchmark::DoNotOptimize(s);
    t += 10.0;
  }
}
BENCHMARK(BM_KeplerState);

}  // namespace

BENCHMARK_MAIN();
