// Cost of one constrained fit of every degree (calc_poly) at the fitting
// engine's largest size, next to an unconstrained least-squares solve of the
// same size by LAPACK's dgels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "polynomial/mt_cheby.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
                       const int* lda, double* b, const int* ldb, double* work, const int* lwork,
                       int* info, size_t trans_len);

namespace {

constexpr int kPoints = 2000;
constexpr int kCoefs = 26;

// One axis of a sampled interval: smooth motion with a little noise.
struct problem {
  double xmin = 0.0, xmax = 86400.0;
  std::vector<double> x, y, w;
  problem() {
    for (int r = 0; r < kPoints; ++r) {
      const double t = double(r) / (kPoints - 1);
      x.push_back(xmin + t * (xmax - xmin));
      y.push_back(7000.0 * std::cos(6.0 * t + 0.3) + 50.0 * t * t + 1e-6 * std::sin(977.0 * t));
      w.push_back(1.0 + 0.5 * std::sin(3.0 * t));
    }
  }
};

void BM_CalcPoly(benchmark::State& state) {
  const problem p;
  const int m = kPoints, kplus1 = kCoefs, mf = 2;
  const double xf[2] = {p.xmin, p.xmax};
  const int ip[2] = {1, 1};
  const double slope = 1.0 / (p.xmax - p.xmin);
  const double yf[4] = {p.y.front(), -7000.0 * 6.0 * std::sin(0.3) * slope, p.y.back(),
                        -7000.0 * 6.0 * std::sin(6.3) * slope};
  const int lyf = 4, np1 = 5, pmax = 2;
  const int lwrk = 2 * np1 + std::max(8 * np1 + 5 * pmax + mf - 3, 4 * m + 3 * kplus1);
  const int liwrk = 2 + 2 * mf;
  std::vector<double> a(kplus1 * kplus1), s(kplus1), wrk(lwrk);
  std::vector<int> iwrk(liwrk);
  int got_np1 = 0, ifail = 0;
  for (auto _ : state) {
    mt_cheby::calc_poly(&m, &kplus1, &kplus1, &p.xmin, &p.xmax, p.x.data(), p.y.data(), p.w.data(),
                        &mf, xf, yf, &lyf, ip, a.data(), s.data(), &got_np1, wrk.data(), &lwrk,
                        iwrk.data(), &liwrk, &ifail);
    benchmark::DoNotOptimize(a.data());
  }
  if (ifail != 0) state.SkipWithError("calc_poly failed");
}
BENCHMARK(BM_CalcPoly)->Unit(benchmark::kMicrosecond);

// Weighted Chebyshev design matrix of the problem, column-major.
void design_matrix(const problem& p, double* a, double* b) {
  for (int r = 0; r < kPoints; ++r) {
    const double u = ((p.x[r] - p.xmin) - (p.xmax - p.x[r])) / (p.xmax - p.xmin);
    double t0 = 1.0, t1 = u;
    a[r] = 0.5 * p.w[r];
    a[r + kPoints] = u * p.w[r];
    for (int j = 2; j < kCoefs; ++j) {
      const double t2 = 2.0 * u * t1 - t0;
      a[r + j * kPoints] = t2 * p.w[r];
      t0 = t1;
      t1 = t2;
    }
    b[r] = p.y[r] * p.w[r];
  }
}

// dgels on the same points, weights and degree, without constraints and
// for the highest degree only; arg 1 includes forming the design matrix,
// arg 0 only copies a prebuilt one (dgels overwrites its input).
void BM_LapackDgels(benchmark::State& state) {
  const problem p;
  const bool assemble = state.range(0) != 0;
  const int m = kPoints, n = kCoefs, nrhs = 1;
  std::vector<double> a0(m * n), b0(m), a(m * n), b(m);
  design_matrix(p, a0.data(), b0.data());
  int lwork = -1, info = 0;
  double query = 0.0;
  dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, &query, &lwork, &info, 1);
  lwork = static_cast<int>(query);
  std::vector<double> work(lwork);
  for (auto _ : state) {
    if (assemble) {
      design_matrix(p, a.data(), b.data());
    } else {
      std::memcpy(a.data(), a0.data(), sizeof(double) * a.size());
      std::memcpy(b.data(), b0.data(), sizeof(double) * b.size());
    }
    dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, work.data(), &lwork, &info, 1);
    benchmark::DoNotOptimize(b.data());
  }
  if (info != 0) state.SkipWithError("dgels failed");
}
BENCHMARK(BM_LapackDgels)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
