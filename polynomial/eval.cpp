// Node lookup (one-entry cache, registry, get_poly hook) and evaluation of
// the three series of a node and of their derivatives.
#include <cstring>

#include "polynomial/mt_cheby.h"

namespace {

// The one-entry lookup cache. Valid when current_node is not null; it then
// belongs to the first registry entry named cached_target.
char cached_target[CHEBY_TARGET_NAME_LEN + 1] = "";
cheby_node* current_node = nullptr;
cheby_list* current_list = nullptr;

bool covers(const cheby_node* node, double time) {
  return static_cast<double>(node->start_time) <= time &&
         time <= static_cast<double>(node->end_time);
}

// Links node into list before the first node that starts at or after the
// new node's end, or at the end of the list.
void insert_in_time_order(cheby_list* entry, cheby_node* node) {
  cheby_node* prev = nullptr;
  cheby_node* p = entry->head;
  while (p != nullptr && p->start_time < node->end_time) {
    prev = p;
    p = p->next;
  }
  node->next = p;
  if (prev != nullptr) {
    prev->next = node;
  } else {
    entry->head = node;
  }
}

// The three axes of one node at x, with exactly the arithmetic of eval_poly
// for each axis; running the independent recurrences side by side lets them
// overlap in the processor instead of waiting on one another.
void eval_axes(int n, const double (*coef)[26], double x, double* out) {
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
    const double y = 2.0 * x;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0;  // b0 of each axis
    double p0 = 0.0, p1 = 0.0, p2 = 0.0;  // b1
    for (int k = n; k >= 1; --k) {
      const double q0 = p0, q1 = p1, q2 = p2;  // b2 = b1
      p0 = a0;
      p1 = a1;
      p2 = a2;
      a0 = c0[k] - q0 + y * p0;
      a1 = c1[k] - q1 + y * p1;
      a2 = c2[k] - q2 + y * p2;
    }
    out[0] = c0[0] / 2.0 - p0 + (y / 2.0) * a0;
    out[1] = c1[0] / 2.0 - p1 + (y / 2.0) * a1;
    out[2] = c2[0] / 2.0 - p2 + (y / 2.0) * a2;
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

}  // namespace

void mt_cheby::clear_cache() { current_node = nullptr; }

cheby_node* mt_cheby::find_node(char* target, double time, cheby_error* err) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  return find_node_locked(target, time, err);
}

cheby_node* mt_cheby::find_node_locked(char* target, double time, cheby_error* err) {
  // A longer name cannot be held by an entry: cutting it would let two
  // targets share one.
  if (!cheby_name_fits(target)) {
    *err = CHEBY_ARG_ERROR;
    return nullptr;
  }

  if (current_node != nullptr && std::strcmp(cached_target, target) == 0 &&
      covers(current_node, time)) {
    *err = CHEBY_OK;
    return current_node;
  }

  cheby_list* entry = cheby_head;
  while (entry != nullptr && std::strcmp(entry->target, target) != 0) entry = entry->next;

  cheby_node* found = nullptr;
  if (entry != nullptr) {
    current_list = entry;
    for (cheby_node* n = entry->head; n != nullptr; n = n->next) {
      if (covers(n, time)) {
        found = n;
        break;
      }
    }
  } else {
    entry = add_entry(target, nullptr);
    current_list = entry;
  }

  if (found == nullptr) {
    cheby_node* fetched = nullptr;
    cheby_error code = get_poly(target, time, &fetched);
    if (code != CHEBY_OK || fetched == nullptr) {
      *err = code != CHEBY_OK ? code : CHEBY_NO_DATA;
      current_node = nullptr;
      return nullptr;
    }
    // Only the first node is kept; the rest of what the source linked
    // behind it is released here, or it would leak once per fetch.
    cheby_node* rest = fetched->next;
    while (rest != nullptr) {
      cheby_node* next = rest->next;
      delete rest;
      rest = next;
    }
    insert_in_time_order(entry, fetched);
    found = fetched;
  }

  current_node = found;
  std::strcpy(cached_target, target);
  *err = CHEBY_OK;
  return found;
}

cheby_error mt_cheby::eval_node(const cheby_node* node, cheby_pos_vel pv, double time,
                              double* state) {
  const int n = node->degree;
  // Sources deliver 0..CHEBY_MAX_DEG; anything else would overrun the
  // coefficient rows.
  if (n < 0 || n > CHEBY_MAX_DEG) return CHEBY_READ_ERROR;
  const double span = static_cast<double>(node->end_time - node->start_time);
  const double x = ((2.0 * time - node->start_time) - node->end_time) / span;
  eval_axes(n, node->coef, x, state);

  if (pv == CHEBY_POS_VEL) {
    const double s = 2.0 / span;
    for (int a = 0; a < 3; ++a) {
      const double* c = node->coef[a];
      double d[CHEBY_MAX_DEG + 1];
      if (n == 0) {
        d[0] = 0.0;
      } else {
        d[n] = 0.0;
        d[n - 1] = 2.0 * n * c[n];
        for (int k = n - 2; k >= 0; --k) d[k] = d[k + 2] + 2.0 * (k + 1) * c[k + 1];
        for (int k = 0; k <= n; ++k) d[k] *= s;
      }
      eval_poly(n, d, x, &state[3 + a]);
    }
  }
  return CHEBY_OK;
}

cheby_error mt_cheby::eval(char* target, cheby_pos_vel pv, double time, double* state) {
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  cheby_error err = CHEBY_OK;
  cheby_node* node = find_node_locked(target, time, &err);
  if (err != CHEBY_OK) return err;
  return eval_node(node, pv, time, state);
}

cheby_error mt_cheby::eval_many(char* target, cheby_pos_vel pv, const double* times, int n,
                                double* states, cheby_error* codes) {
  if (n == 0) return CHEBY_OK;
  if (n < 0 || times == nullptr || states == nullptr || codes == nullptr) return CHEBY_ARG_ERROR;
  std::lock_guard<std::recursive_mutex> lock(store_mutex());
  cheby_error first = CHEBY_OK;
  for (int i = 0; i < n; ++i) {
    cheby_error err = CHEBY_OK;
    cheby_node* node = find_node_locked(target, times[i], &err);
    if (err == CHEBY_OK) err = eval_node(node, pv, times[i], &states[6 * i]);
    codes[i] = err;
    if (err != CHEBY_OK && first == CHEBY_OK) first = err;
  }
  return first;
}

void mt_cheby::eval_poly(int degree, double* coef, double x, double* value) {
  const double* c = coef;
  const int n = degree;
  if (x > 0.5) {
    const double h = 2.0 * (1.0 - x);
    double u = 0.0, v = 0.0;
    for (int k = n; k >= 1; --k) {
      u = c[k] + u - h * v;
      v = v + u;
    }
    *value = c[0] / 2.0 + u - (h / 2.0) * v;
  } else if (x >= -0.5) {
    const double y = 2.0 * x;
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    for (int k = n; k >= 1; --k) {
      b2 = b1;
      b1 = b0;
      b0 = c[k] - b2 + y * b1;
    }
    *value = c[0] / 2.0 - b1 + (y / 2.0) * b0;
  } else {
    // x < -0.5, and a NaN.
    const double h = 2.0 * (x + 1.0);
    double u = 0.0, v = 0.0;
    for (int k = n; k >= 1; --k) {
      u = c[k] - u + h * v;
      v = u - v;
    }
    *value = c[0] / 2.0 - u + (h / 2.0) * v;
  }
}
