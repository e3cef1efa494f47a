// The three Chebyshev series of a node evaluated side by side at one
// normalised time, with exactly the arithmetic of mt_cheby::eval_poly for
// each axis: what the store's evaluation does, and the plain loop that its
// benchmarks compare against. Internal to the store.
#ifndef CHEBY_POLYNOMIAL_CLENSHAW_AXES_H_
#define CHEBY_POLYNOMIAL_CLENSHAW_AXES_H_

namespace cheby_store {

// The three axes of one node at x, with exactly the arithmetic of eval_poly
// for each axis; running the independent recurrences side by side lets them
// overlap in the processor instead of waiting on one another.
inline void eval_axes(int n, const double (*coef)[26], double x, double* out) {
  const double* c0 = coef[0];
  const double* c1 = coef[1];
  const double* c2 = coef[2];
  if (x > 0.5) {
    const double h = 2.0 * (1.0 - x);
    double u0 = 0.0, v0 = 0.0, u1 = 0.0, v1 = 0.0, u2 = 0.0, v2 = 0.0;
    for (int k = n; k >= 1; --k) {
      u0 = c0[k] + u0 - h * v0;
      u1 = c1[k] + u1 - h * v1;
      u2 = c2[k] + u2 - h * v2;
      v0 = v0 + u0;
      v1 = v1 + u1;
      v2 = v2 + u2;
    }
    out[0] = c0[0] / 2.0 + u0 - (h / 2.0) * v0;
    out[1] = c1[0] / 2.0 + u1 - (h / 2.0) * v1;
    out[2] = c2[0] / 2.0 + u2 - (h / 2.0) * v2;
  } else if (x >= -0.5) {
    // b[k] = (c[k] - b[k+2]) + y b[k+1], down to b[1]; two steps a turn, so
    // that each new value overwrites the one two steps back and nothing is
    // moved between registers.
    const double y = 2.0 * x;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0;  // b[k+1] of each axis
    double p0 = 0.0, p1 = 0.0, p2 = 0.0;  // b[k+2]
    int k = n;
    for (; k >= 2; k -= 2) {
      p0 = c0[k] - p0 + y * a0;  // b[k]
      p1 = c1[k] - p1 + y * a1;
      p2 = c2[k] - p2 + y * a2;
      a0 = c0[k - 1] - a0 + y * p0;  // b[k-1]
      a1 = c1[k - 1] - a1 + y * p1;
      a2 = c2[k - 1] - a2 + y * p2;
    }
    if (k == 1) {
      p0 = c0[1] - p0 + y * a0;  // b[1]; a holds b[2]
      p1 = c1[1] - p1 + y * a1;
      p2 = c2[1] - p2 + y * a2;
      out[0] = c0[0] / 2.0 - a0 + (y / 2.0) * p0;
      out[1] = c1[0] / 2.0 - a1 + (y / 2.0) * p1;
      out[2] = c2[0] / 2.0 - a2 + (y / 2.0) * p2;
    } else {  // a holds b[1], p b[2]
      out[0] = c0[0] / 2.0 - p0 + (y / 2.0) * a0;
      out[1] = c1[0] / 2.0 - p1 + (y / 2.0) * a1;
      out[2] = c2[0] / 2.0 - p2 + (y / 2.0) * a2;
    }
  } else {
    const double h = 2.0 * (x + 1.0);
    double u0 = 0.0, v0 = 0.0, u1 = 0.0, v1 = 0.0, u2 = 0.0, v2 = 0.0;
    for (int k = n; k >= 1; --k) {
      u0 = c0[k] - u0 + h * v0;
      u1 = c1[k] - u1 + h * v1;
      u2 = c2[k] - u2 + h * v2;
      v0 = u0 - v0;
      v1 = u1 - v1;
      v2 = u2 - v2;
    }
    out[0] = c0[0] / 2.0 - u0 + (h / 2.0) * v0;
    out[1] = c1[0] / 2.0 - u1 + (h / 2.0) * v1;
    out[2] = c2[0] / 2.0 - u2 + (h / 2.0) * v2;
  }
}


}  // namespace cheby_store

#endif  // CHEBY_POLYNOMIAL_CLENSHAW_AXES_H_
