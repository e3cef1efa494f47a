// Index helpers of the least-squares kernel, whose arrays are described
// 1-based and, when two-dimensional, column-major with a leading dimension.
#ifndef CHEBY_POLYNOMIAL_KERNEL_UTIL_H_
#define CHEBY_POLYNOMIAL_KERNEL_UTIL_H_

namespace cheby_kernel {

// v(i) of a 1-based vector.
inline double& at(double* v, int i) { return v[i - 1]; }
inline const double& at(const double* v, int i) { return v[i - 1]; }
inline int& at(int* v, int i) { return v[i - 1]; }
inline const int& at(const int* v, int i) { return v[i - 1]; }

// a(i, j) of an lda-by-n column-major array, 1-based.
inline double& at(double* a, int lda, int i, int j) { return a[(i - 1) + (j - 1) * lda]; }
inline const double& at(const double* a, int lda, int i, int j) {
  return a[(i - 1) + (j - 1) * lda];
}

// a(l, i, j) of an l1-by-l2-by-n column-major array, 1-based.
inline double& at(double* a, int l1, int l2, int l, int i, int j) {
  return a[(l - 1) + (i - 1) * l1 + (j - 1) * l1 * l2];
}

}  // namespace cheby_kernel

#endif  // CHEBY_POLYNOMIAL_KERNEL_UTIL_H_
