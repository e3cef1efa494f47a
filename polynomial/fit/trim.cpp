// Trimming a node list to leave out a time window, the re-expansion that
// keeps a shortened node's polynomial, and the small dense solve it needs.
#include <cmath>

#include "polynomial/mt_cheby.h"
#include "polynomial/fit/reexpand.h"

void reexpand_node(int degree, double (*coef)[26], double old_start, double old_end,
                   double new_start, double new_end, double (*matrix)[26], double* values) {
  // Degree 0 would divide by zero below, and a constant needs no change.
  // A degree above the limit breaks the node invariant; the work arrays
  // could not hold it, so such a node is left alone too.
  if (degree <= 0 || degree > CHEBY_MAX_DEG) return;
  const int d = degree;
  const double pi = mt_cheby::pi;
  const double a = old_start, b = old_end, c = new_start, e = new_end;
  for (int axis = 0; axis < 3; ++axis) {
    // solve_gauss overwrites the matrix and the values: both are rebuilt
    // for every axis.
    for (int i = 0; i <= d; ++i) {
      for (int j = 0; j <= d; ++j) matrix[i][j] = std::cos(i * j * pi / d);
    }
    for (int i = 0; i <= d; ++i) {
      const double u = std::cos(i * pi / d);
      // The new-interval point C + (u + 1)(D - C)/2 on the old interval.
      const double x = ((u + 1.0) * (e - c) + (c - a) - (b - c)) / (b - a);
      mt_cheby::eval_poly(d, coef[axis], x, &values[i]);
    }
    mt_cheby::solve_gauss(d, matrix, values, coef[axis]);
    // The solve yields the whole constant term; the series halves it.
    coef[axis][0] *= 2.0;
    for (int j = d + 1; j < 26; ++j) coef[axis][j] = 0.0;
  }
}

void mt_cheby::solve_gauss(int n, double (*a)[26], double* r, double* x) {
  // Outside 0..25 the system does not fit the caller's rows of 26.
  if (n < 0 || n > CHEBY_MAX_DEG) return;
  int index[26];
  double scale[26];
  for (int i = 0; i <= n; ++i) {
    index[i] = i;
    double largest = 0.0;
    for (int j = 0; j <= n; ++j) largest = std::fmax(largest, std::fabs(a[i][j]));
    scale[i] = largest;
  }
  for (int k = 0; k < n; ++k) {
    // Pivot on the largest entry relative to its row's scale; the first of
    // equal ratios wins, so the choice does not depend on rounding order.
    double best = 0.0;
    int pivot = k;
    for (int p = k; p <= n; ++p) {
      const double ratio = std::fabs(a[index[p]][k]) / scale[index[p]];
      if (ratio > best) {
        best = ratio;
        pivot = p;
      }
    }
    const int swap = index[k];
    index[k] = index[pivot];
    index[pivot] = swap;
    for (int p = k + 1; p <= n; ++p) {
      const double f = a[index[p]][k] / a[index[k]][k];
      for (int j = k + 1; j <= n; ++j) a[index[p]][j] -= f * a[index[k]][j];
      a[index[p]][k] = f;
    }
  }
  for (int k = 0; k < n; ++k) {
    for (int p = k + 1; p <= n; ++p) r[index[p]] -= a[index[p]][k] * r[index[k]];
  }
  x[n] = r[index[n]] / a[index[n]][n];
  for (int i = n - 1; i >= 0; --i) {
    double sum = r[index[i]];
    for (int j = i + 1; j <= n; ++j) sum -= a[index[i]][j] * x[j];
    x[i] = sum / a[index[i]][i];
  }
}

void mt_cheby::delete_poly(int a, int b, cheby_node** list) {
  list_edit edit(list);
  // An inverted window would leave overlapping pieces behind; it is refused
  // by doing nothing.
  if (list == nullptr || a > b) return;
  double matrix[26][26];
  double values[26];
  cheby_node* prev = nullptr;
  cheby_node* node = *list;
  while (node != nullptr) {
    const int s = node->start_time;
    const int e = node->end_time;
    if (a <= s && e <= b) {
      cheby_node* next = node->next;
      if (prev == nullptr) {
        *list = next;
      } else {
        prev->next = next;
      }
      delete node;
      node = next;
      continue;
    }
    if (s < a && b < e) {
      cheby_node* after = new cheby_node;
      after->start_time = s;
      after->end_time = e;
      after->create_date = 0;
      after->degree = node->degree;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 26; ++j) {
          after->coef[i][j] = j <= node->degree ? node->coef[i][j] : 0.0;
        }
      }
      after->next = node->next;
      node->next = after;
      node->end_time = a;
      reexpand_node(node->degree, node->coef, s, e, s, a, matrix, values);
      after->start_time = b;
      reexpand_node(after->degree, after->coef, s, e, b, e, matrix, values);
      prev = after;
      node = after->next;
      continue;
    }
    if (s < a && a < e) {
      node->end_time = a;
      reexpand_node(node->degree, node->coef, s, e, s, a, matrix, values);
    } else if (s < b && b < e) {
      node->start_time = b;
      reexpand_node(node->degree, node->coef, s, e, b, e, matrix, values);
    }
    prev = node;
    node = node->next;
  }
}
