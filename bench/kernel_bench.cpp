// Cost of one constrained fit of every degree (calc_poly) at the fitting
// engine's largest size, next to LAPACK solves of the same size on two
// LAPACK builds in the same process: the reference LAPACK over the
// reference BLAS, and OpenBLAS (one thread, as our kernel uses one).
//   dgels:  one unconstrained least-squares solve of the highest degree only
//   dgglse: one least-squares solve of the highest degree only, keeping the
//           same four end conditions as calc_poly (value and slope at both
//           ends)
// calc_poly does more than either: it returns the constrained fit of every
// degree from 4 up to the highest. Before timing, each LAPACK build's
// solutions are checked against each other and dgglse's against calc_poly's
// highest degree, so every side is seen to solve the problem it is timed on.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "polynomial/mt_cheby.h"

namespace {

constexpr int kPoints = 2000;
constexpr int kCoefs = 26;
constexpr int kConditions = 4;

using dgels_fn = void (*)(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
                          const int* lda, double* b, const int* ldb, double* work, const int* lwork,
                          int* info, size_t trans_len);
using dgglse_fn = void (*)(const int* m, const int* n, const int* p, double* a, const int* lda,
                           double* b, const int* ldb, double* c, double* d, double* x, double* work,
                           const int* lwork, int* info);
using set_threads_fn = void (*)(int);

// One LAPACK build, loaded by file name with RTLD_LOCAL so that each build's
// routines bind to its own BLAS whatever the system's default LAPACK is.
struct lapack_build {
  const char* name = "";
  dgels_fn dgels = nullptr;
  dgglse_fn dgglse = nullptr;
  std::string error;  // why the build cannot be used; empty when it can

  // Loads `libs` in order (dependencies first) and takes the routines from
  // the last; `blas_file` is the library that must serve its dgemm_.
  lapack_build(const char* build_name, const std::vector<const char*>& libs, const char* blas_file)
      : name(build_name) {
    void* handle = nullptr;
    for (const char* lib : libs) {
      handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        error = dlerror();
        return;
      }
    }
    dgels = reinterpret_cast<dgels_fn>(dlsym(handle, "dgels_"));
    dgglse = reinterpret_cast<dgglse_fn>(dlsym(handle, "dgglse_"));
    if (dgels == nullptr || dgglse == nullptr) {
      error = std::string(libs.back()) + " lacks dgels_ or dgglse_";
      return;
    }
    Dl_info info{};
    void* dgemm = dlsym(handle, "dgemm_");
    char* want = realpath(blas_file, nullptr);
    char* got = dgemm != nullptr && dladdr(dgemm, &info) != 0 && info.dli_fname != nullptr
                    ? realpath(info.dli_fname, nullptr)
                    : nullptr;
    if (want == nullptr || got == nullptr || std::strcmp(want, got) != 0) {
      error = std::string(name) + ": dgemm_ comes from " + (got ? got : "nowhere") + ", not " + blas_file;
    }
    std::free(want);
    std::free(got);
    if (auto set_threads = reinterpret_cast<set_threads_fn>(dlsym(handle, "openblas_set_num_threads"))) {
      set_threads(1);
    }
  }
};

// One axis of a sampled interval: smooth motion with a little noise, and
// the value and slope of the smooth part at both ends as conditions.
struct problem {
  double xmin = 0.0, xmax = 86400.0;
  std::vector<double> x, y, w;
  double yf[kConditions];
  problem() {
    for (int r = 0; r < kPoints; ++r) {
      const double t = double(r) / (kPoints - 1);
      x.push_back(xmin + t * (xmax - xmin));
      y.push_back(7000.0 * std::cos(6.0 * t + 0.3) + 50.0 * t * t + 1e-6 * std::sin(977.0 * t));
      w.push_back(1.0 + 0.5 * std::sin(3.0 * t));
    }
    const double slope = 1.0 / (xmax - xmin);
    yf[0] = y.front();
    yf[1] = -7000.0 * 6.0 * std::sin(0.3) * slope;
    yf[2] = y.back();
    yf[3] = -7000.0 * 6.0 * std::sin(6.3) * slope;
  }
};

// calc_poly's arguments and workspace for the problem.
struct kernel_call {
  const problem& p;
  int m = kPoints, kplus1 = kCoefs, mf = 2, lyf = kConditions, got_np1 = 0, ifail = 0;
  double xf[2];
  int ip[2] = {1, 1};
  int lwrk, liwrk = 2 + 2 * 2;
  std::vector<double> a, s, wrk;
  std::vector<int> iwrk;
  explicit kernel_call(const problem& prob)
      : p(prob), xf{prob.xmin, prob.xmax},
        lwrk(2 * 5 + std::max(8 * 5 + 5 * 2 + 2 - 3, 4 * kPoints + 3 * kCoefs)),
        a(kCoefs * kCoefs), s(kCoefs), wrk(lwrk), iwrk(liwrk) {}
  void run() {
    mt_cheby::calc_poly(&m, &kplus1, &kplus1, &p.xmin, &p.xmax, p.x.data(), p.y.data(), p.w.data(),
                        &mf, xf, p.yf, &lyf, ip, a.data(), s.data(), &got_np1, wrk.data(), &lwrk,
                        iwrk.data(), &liwrk, &ifail);
  }
  // Coefficient j (0-based) of the highest degree's fit: row kplus1 of a.
  double top(int j) const { return a[(kplus1 - 1) + j * kplus1]; }
};

// Weighted Chebyshev design matrix of the problem, column-major, and the
// weighted ordinates. Column 0 carries the halved order-0 term.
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

// The four conditions as rows of a kConditions x kCoefs column-major
// matrix: T_k(-1) = (-1)^k, T_k'(-1) = (-1)^(k+1) k^2, T_k(1) = 1,
// T_k'(1) = k^2, slopes scaled from u to x.
void condition_matrix(const problem& p, double* bmat) {
  const double du_dx = 2.0 / (p.xmax - p.xmin);
  for (int k = 0; k < kCoefs; ++k) {
    const double half = k == 0 ? 0.5 : 1.0;
    const double sign = k % 2 == 0 ? 1.0 : -1.0;
    bmat[0 + k * kConditions] = half * sign;
    bmat[1 + k * kConditions] = -sign * k * k * du_dx;
    bmat[2 + k * kConditions] = half;
    bmat[3 + k * kConditions] = k * k * du_dx;
  }
}

// dgels or dgglse of one build on the problem, with workspace sized by the
// routine's own query. Both routines overwrite all their inputs, so solve()
// starts from prebuilt copies and leaves the coefficients in x().
struct lapack_call {
  const lapack_build& lib;
  bool constrained;
  int m = kPoints, n = kCoefs, p = kConditions, nrhs = 1, lwork = -1, info = 0;
  std::vector<double> a0, b0, bmat0, d0, a, b, bmat, d, xsol;
  std::vector<double> work;
  lapack_call(const lapack_build& build, const problem& prob, bool with_conditions)
      : lib(build), constrained(with_conditions), a0(kPoints * kCoefs), b0(kPoints),
        bmat0(kConditions * kCoefs), d0(prob.yf, prob.yf + kConditions), xsol(kCoefs) {
    design_matrix(prob, a0.data(), b0.data());
    condition_matrix(prob, bmat0.data());
    a = a0;
    b = b0;
    bmat = bmat0;
    d = d0;
    double query = 0.0;
    call(&query);
    lwork = static_cast<int>(query);
    work.resize(std::max(lwork, 1));
  }
  void call(double* w) {
    if (constrained) {
      lib.dgglse(&m, &n, &p, a.data(), &m, bmat.data(), &p, b.data(), d.data(), xsol.data(), w,
                 &lwork, &info);
    } else {
      lib.dgels("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, w, &lwork, &info, 1);
    }
  }
  // assemble: form the design matrix afresh instead of copying it.
  void solve(const problem& prob, bool assemble) {
    if (assemble) {
      design_matrix(prob, a.data(), b.data());
    } else {
      std::memcpy(a.data(), a0.data(), sizeof(double) * a.size());
      std::memcpy(b.data(), b0.data(), sizeof(double) * b.size());
    }
    if (constrained) {
      std::memcpy(bmat.data(), bmat0.data(), sizeof(double) * bmat.size());
      std::memcpy(d.data(), d0.data(), sizeof(double) * d.size());
    }
    call(work.data());
  }
  double x(int j) const { return constrained ? xsol[j] : b[j]; }
};

// Largest coefficient difference of two solutions relative to the largest
// coefficient.
template <class F, class G>
double relative_gap(F first, G second) {
  double gap = 0.0, scale = 0.0;
  for (int j = 0; j < kCoefs; ++j) {
    gap = std::max(gap, std::fabs(first(j) - second(j)));
    scale = std::max(scale, std::fabs(first(j)));
  }
  return gap / scale;
}

const problem& the_problem() {
  static const problem p;
  return p;
}

std::vector<lapack_build>& builds() {
  static std::vector<lapack_build> all = [] {
    std::vector<lapack_build> b;
    b.emplace_back("reference", std::vector<const char*>{CHEBY_REF_BLAS, CHEBY_REF_LAPACK}, CHEBY_REF_BLAS);
    b.emplace_back("openblas", std::vector<const char*>{CHEBY_OPENBLAS}, CHEBY_OPENBLAS);
    return b;
  }();
  return all;
}

// Every side must solve the problem before any is timed; returns what is
// wrong, or an empty string.
std::string cross_check() {
  const problem& p = the_problem();
  kernel_call kernel(p);
  kernel.run();
  if (kernel.ifail != 0) return "calc_poly failed with ifail " + std::to_string(kernel.ifail);
  std::vector<lapack_call> unconstrained;
  for (const lapack_build& lib : builds()) {
    if (!lib.error.empty()) return lib.error;
    lapack_call constrained(lib, p, true);
    constrained.solve(p, false);
    if (constrained.info != 0) return std::string(lib.name) + " dgglse info " + std::to_string(constrained.info);
    const double gap = relative_gap([&](int j) { return kernel.top(j); },
                                    [&](int j) { return constrained.x(j); });
    std::printf("%s dgglse vs calc_poly degree %d: largest coefficient gap %.2e of the largest\n",
                lib.name, kCoefs - 1, gap);
    if (!(gap < 1e-8)) return std::string(lib.name) + " dgglse disagrees with calc_poly";
    unconstrained.emplace_back(lib, p, false);
    unconstrained.back().solve(p, false);
    if (unconstrained.back().info != 0) return std::string(lib.name) + " dgels failed";
  }
  const double gap = relative_gap([&](int j) { return unconstrained[0].x(j); },
                                  [&](int j) { return unconstrained[1].x(j); });
  std::printf("dgels reference vs openblas: largest coefficient gap %.2e of the largest\n", gap);
  if (!(gap < 1e-10)) return "dgels solutions of the two builds disagree";
  return std::string();
}

void BM_CalcPoly(benchmark::State& state) {
  kernel_call kernel(the_problem());
  for (auto _ : state) {
    kernel.run();
    benchmark::DoNotOptimize(kernel.a.data());
  }
  if (kernel.ifail != 0) state.SkipWithError("calc_poly failed");
}
BENCHMARK(BM_CalcPoly)->Unit(benchmark::kMicrosecond);

// arg 1 includes forming the design matrix, arg 0 only copies a prebuilt one.
void BM_Lapack(benchmark::State& state, const lapack_build* lib, bool constrained) {
  if (!lib->error.empty()) {
    state.SkipWithError(lib->error.c_str());
    return;
  }
  const problem& p = the_problem();
  lapack_call call(*lib, p, constrained);
  const bool assemble = state.range(0) != 0;
  for (auto _ : state) {
    call.solve(p, assemble);
    benchmark::DoNotOptimize(call.xsol.data());
    benchmark::DoNotOptimize(call.b.data());
  }
  if (call.info != 0) state.SkipWithError("LAPACK reported a failure");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string wrong = cross_check();
  if (!wrong.empty()) {
    std::fprintf(stderr, "kernel_bench: %s\n", wrong.c_str());
    return 1;
  }
  for (const lapack_build& lib : builds()) {
    const std::string name = std::string("BM_") + lib.name;
    benchmark::RegisterBenchmark((name + "_dgels").c_str(), BM_Lapack, &lib, false)
        ->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "_dgglse").c_str(), BM_Lapack, &lib, true)
        ->Arg(0)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
