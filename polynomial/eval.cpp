// Node lookup (one-entry cache, registry, get_poly hook) and evaluation of
// the three series of a node and of their derivatives.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "polynomial/clenshaw_axes.h"
#include "polynomial/mt_cheby.h"
#include "polynomial/registry.h"

namespace {

using cheby_store::name_key;

// The lookup cache, one per thread: the last name asked, its first
// registry entry and that entry's body, and the last node found for it.
// Valid while the registry's generation is the one it was filled under (no
// list has been released or replaced, no body deleted since); the entry
// and body are used only while the registry confirms they still belong
// together, and the node only when not null.
struct lookup_cache {
  name_key name;
  cheby_node* node;
  cheby_list* entry;
  cheby_store::list_body* body;
  uint64_t generation;
};
// One load per access, not a call (see the reader flag in store_lock.h).
thread_local lookup_cache cache __attribute__((tls_model("initial-exec"))) = {{{0, 0}}, nullptr, nullptr, nullptr, 0};

bool covers(const cheby_node* node, double time) {
  return static_cast<double>(node->start_time) <= time &&
         time <= static_cast<double>(node->end_time);
}

void remember(const name_key& name, cheby_list* entry, cheby_store::list_body* body,
              cheby_node* node, uint64_t generation) {
  cache.name = name;
  cache.entry = entry;
  cache.body = body;
  cache.node = node;
  cache.generation = generation;
}

// The node of name covering time when this thread's cache can tell at no
// more cost than the index: its last node, else the index of its last
// entry while that is still the name's first entry. Null otherwise (the
// full lookup then decides).
inline cheby_node* cached_node(const name_key& name, double time) {
  if (cache.generation != cheby_store::generation() || !(cache.name == name)) return nullptr;
  cheby_node* node = cache.node;
  if (node != nullptr && covers(node, time)) return node;
  if (cache.body == nullptr || !cheby_store::still_first(cache.entry, cache.body)) return nullptr;
  node = cache.body->index.find(time);
  if (node != nullptr) cache.node = node;
  return node;
}

// The node of name covering time when the registry is up to date for the
// name and its index holds one; remembered in this thread's cache. Null
// otherwise (the full lookup then decides).
inline cheby_node* indexed_node(const name_key& name, double time) {
  cheby_list* entry = nullptr;
  cheby_store::list_body* body = nullptr;
  if (!cheby_store::ready(name, &entry, &body)) return nullptr;
  cheby_node* node = body->index.find(time);
  if (node != nullptr) remember(name, entry, body, node, cheby_store::generation());
  return node;
}

}  // namespace

cheby_node* mt_cheby::find_node(char* target, double time, cheby_error* err) {
  std::shared_lock<cheby_store_lock> held(cheby_store::lock());
  return lookup(target, time, err, held);
}

cheby_node* mt_cheby::lookup(char* target, double time, cheby_error* err,
                             std::shared_lock<cheby_store_lock>& held) {
  name_key name;
  if (!cheby_store::name_key_of(target, &name)) {
    *err = CHEBY_ARG_ERROR;
    return nullptr;
  }
  for (;;) {
    cheby_node* cached = cached_node(name, time);
    if (cached != nullptr) {
      *err = CHEBY_OK;
      return cached;
    }
    cheby_list* entry = nullptr;
    cheby_store::list_body* body = nullptr;
    while (!cheby_store::ready(name, &entry, &body)) {
      // The name has no entry yet (one is made before the source is asked),
      // or the registry was changed from outside the store.
      held.unlock();
      {
        std::unique_lock<cheby_store_lock> excl(cheby_store::lock());
        cheby_store::prepare(target, true, &entry, &body);
      }
      held.lock();
    }
    cheby_node* found = body->index.find(time);
    if (found != nullptr) {
      remember(name, entry, body, found, cheby_store::generation());
      *err = CHEBY_OK;
      return found;
    }

    // The source is asked without the store lock: a database fetch must
    // not hold up evaluations of other targets.
    held.unlock();
    cheby_node* fetched = nullptr;
    const cheby_error code = get_poly(target, time, &fetched);
    if (code != CHEBY_OK || fetched == nullptr) {
      held.lock();
      cache.node = nullptr;
      *err = code != CHEBY_OK ? code : CHEBY_NO_DATA;
      return nullptr;
    }
    // Only the first node is kept; the rest of what the source linked
    // behind it is released here, or it would leak once per fetch.
    cheby_store::release_nodes(fetched->next);
    fetched->next = nullptr;

    uint64_t inserted_under = 0;
    {
      std::unique_lock<cheby_store_lock> excl(cheby_store::lock());
      cheby_store::prepare(target, true, &entry, &body);
      // Another request may have fetched the same node meanwhile; and a row
      // the list holds already is answered from, not registered again, so
      // repeated requests cannot grow the list.
      found = body->index.find(time);
      if (found == nullptr) found = body->index.twin_of(fetched);
      if (found != nullptr) {
        delete fetched;
      } else {
        body = cheby_store::make_private(entry);
        const size_t at = body->index.insertion_point(fetched->end_time);
        cheby_node* prev = at > 0 ? body->index.node_at(at - 1) : nullptr;
        fetched->next = body->index.node_at(at);
        if (prev != nullptr) {
          prev->next = fetched;
        } else {
          entry->head = fetched;
          cheby_store::set_head(body, fetched);
        }
        body->index.insert(fetched, at);
        found = fetched;
      }
      inserted_under = cheby_store::generation();
    }
    held.lock();
    // A release between the two sections may have taken the node away.
    if (cheby_store::generation() == inserted_under) {
      remember(name, entry, body, found, inserted_under);
      *err = CHEBY_OK;
      return found;
    }
  }
}

namespace {

// The derivative series of a node's three axes, scaled to value units per
// second. They depend on the node alone, so a batch of times in one node
// forms them once.
struct derivative_series {
  const cheby_node* node = nullptr;
  double d[3][26];
};

void form_derivatives(const cheby_node* node, double span, derivative_series* out) {
  const int n = node->degree;
  const double s = 2.0 / span;
  for (int a = 0; a < 3; ++a) {
    const double* c = node->coef[a];
    double* d = out->d[a];
    if (n == 0) {
      d[0] = 0.0;
    } else {
      d[n] = 0.0;
      d[n - 1] = 2.0 * n * c[n];
      for (int k = n - 2; k >= 0; --k) d[k] = d[k + 2] + 2.0 * (k + 1) * c[k + 1];
      for (int k = 0; k <= n; ++k) d[k] *= s;
    }
  }
  out->node = node;
}

// eval_node with the derivative series kept in *deriv between calls: they
// are formed again only when the node differs from the one they were
// formed for. The caller keeps the node alive (holds the store lock) for as
// long as *deriv may name it.
inline cheby_error eval_node_with(const cheby_node* node, cheby_pos_vel pv, double time, double* state,
                           derivative_series* deriv) {
  const int n = node->degree;
  // Sources deliver 0..CHEBY_MAX_DEG; anything else would overrun the
  // coefficient rows. A node that spans no time has no normalised abscissa.
  if (n < 0 || n > CHEBY_MAX_DEG || node->end_time <= node->start_time) return CHEBY_READ_ERROR;
  // In 64 bits: a node may be longer than 2^31 - 1 seconds.
  const double span =
      static_cast<double>(static_cast<int64_t>(node->end_time) - node->start_time);
  const double x = ((2.0 * time - node->start_time) - node->end_time) / span;
  double out[6];
  cheby_store::eval_axes(n, node->coef, x, out);
  int count = 3;
  if (pv == CHEBY_POS_VEL) {
    count = 6;
    if (deriv->node != node) form_derivatives(node, span, deriv);
    // The three derivative series side by side, each with the arithmetic of
    // eval_poly.
    cheby_store::eval_axes(n, deriv->d, x, out + 3);
  }
  // A time that is not finite, or coefficients put in by hand that are
  // not, must not come back as a position. v - v is 0 for a finite v and a
  // NaN for any other, and a NaN stays a NaN through the sum.
  double check = (out[0] - out[0]) + (out[1] - out[1]) + (out[2] - out[2]);
  if (count == 6) check += (out[3] - out[3]) + (out[4] - out[4]) + (out[5] - out[5]);
  if (!(check == 0.0)) return CHEBY_READ_ERROR;
  state[0] = out[0];
  state[1] = out[1];
  state[2] = out[2];
  if (count == 6) {
    state[3] = out[3];
    state[4] = out[4];
    state[5] = out[5];
  }
  return CHEBY_OK;
}

}  // namespace

cheby_error mt_cheby::eval_node(const cheby_node* node, cheby_pos_vel pv, double time,
                              double* state) {
  derivative_series deriv;
  return eval_node_with(node, pv, time, state, &deriv);
}

cheby_error mt_cheby::eval(char* target, cheby_pos_vel pv, double time, double* state) {
  std::shared_lock<cheby_store_lock> held(cheby_store::lock());
  name_key name;
  cheby_node* node = nullptr;
  if (cheby_store::name_key_of(target, &name)) {
    node = cached_node(name, time);
    if (node == nullptr) node = indexed_node(name, time);
  }
  if (node == nullptr) {
    cheby_error err = CHEBY_OK;
    node = lookup(target, time, &err, held);
    if (err != CHEBY_OK) return err;
  }
  derivative_series deriv;
  return eval_node_with(node, pv, time, state, &deriv);
}

cheby_error mt_cheby::eval_many(char* target, cheby_pos_vel pv, const double* times, int n,
                                double* states, cheby_error* codes) {
  if (n == 0) return CHEBY_OK;
  if (n < 0 || times == nullptr || states == nullptr || codes == nullptr) return CHEBY_ARG_ERROR;
  std::shared_lock<cheby_store_lock> held(cheby_store::lock());
  cheby_error first = CHEBY_OK;
  // The node found last is this thread's cached node, and stays valid while
  // the lock is held: a time it covers needs no lookup.
  cheby_node* current = nullptr;
  derivative_series deriv;
  for (int i = 0; i < n; ++i) {
    cheby_error err = CHEBY_OK;
    cheby_node* node = current;
    if (node == nullptr || !covers(node, times[i])) {
      node = lookup(target, times[i], &err, held);
      // A lookup may let the lock go for a fetch, and a node released then
      // may come back at the same address: derivatives are formed afresh.
      deriv.node = nullptr;
      current = err == CHEBY_OK ? node : nullptr;
    }
    if (err == CHEBY_OK) err = eval_node_with(node, pv, times[i], &states[6 * i], &deriv);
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
