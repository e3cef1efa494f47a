// Re-expression of a node's three series on a sub-interval of the interval
// they were fitted on. Shared by the list trimming and the interval fit;
// not installed.
#ifndef CHEBY_POLYNOMIAL_FIT_REEXPAND_H_
#define CHEBY_POLYNOMIAL_FIT_REEXPAND_H_

// Rewrites coef (3 rows of 26, degree `degree` on [old_start, old_end]) as
// series of the same degree on [new_start, new_end]: each axis becomes the
// polynomial that interpolates the old one at the d + 1 points
// cos(i pi / d) of the new interval, which is the old polynomial itself.
// Orders above the degree become 0. A degree of 0 is a constant, the same
// on every interval, and is left as it is.
//   matrix, values  work: 26 rows of 26 doubles and 26 doubles
void reexpand_node(int degree, double (*coef)[26], double old_start, double old_end,
                   double new_start, double new_end, double (*matrix)[26], double* values);

#endif  // CHEBY_POLYNOMIAL_FIT_REEXPAND_H_
