// The lookup index of one node list (see index.h).
#include "polynomial/index.h"

#include <algorithm>
#include <numeric>

namespace {

// Room left between the labels of neighbours in list order; a node inserted
// between two takes the label halfway, so about 32 insertions at one place
// fit before the labels are dealt afresh, and 2^31 at either end.
constexpr int64_t kLabelGap = int64_t{1} << 32;

// First slot >= from that no node has claimed yet, with path halving.
size_t unclaimed(std::vector<size_t>& next, size_t from) {
  while (next[from] != from) {
    next[from] = next[next[from]];
    from = next[from];
  }
  return from;
}

}  // namespace

void node_index::build(cheby_node* head) {
  order_.clear();
  starts_.clear();
  labels_.clear();
  sorted_ = true;
  std::vector<int32_t> times;
  for (cheby_node* n = head; n != nullptr; n = n->next) {
    if (!starts_.empty() && n->start_time < starts_.back()) sorted_ = false;
    labels_.push_back(static_cast<int64_t>(order_.size()) * kLabelGap);
    order_.push_back(n);
    starts_.push_back(n->start_time);
    // A node ending before it starts covers no time.
    if (n->start_time <= n->end_time) {
      times.push_back(n->start_time);
      times.push_back(n->end_time);
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  slots_.resize(times.size());
  for (size_t j = 0; j < times.size(); ++j) {
    slots_[j] = {times[j], times[j + 1 < times.size() ? j + 1 : j], nullptr, nullptr};
  }

  const size_t slots = times.empty() ? 0 : 2 * times.size() - 1;
  winner_label_.assign(slots, 0);
  // Nodes claim the slots they cover in list order; each slot is claimed
  // once, by the first node that covers it.
  std::vector<size_t> next(slots + 1);
  std::iota(next.begin(), next.end(), size_t{0});
  for (size_t i = 0; i < order_.size(); ++i) {
    cheby_node* n = order_[i];
    if (n->start_time > n->end_time) continue;
    const size_t first = 2 * position_of(n->start_time);
    const size_t last = 2 * position_of(n->end_time);
    for (size_t s = unclaimed(next, first); s <= last; s = unclaimed(next, s)) {
      claim(s, n, labels_[i]);
      next[s] = s + 1;
    }
  }
  set_guess_scale();
  set_even();
}

void node_index::set_even() {
  even_ = false;
  if (order_.empty() || !sorted_) return;
  const int64_t length = static_cast<int64_t>(order_[0]->end_time) - order_[0]->start_time;
  if (length <= 0) return;
  for (size_t i = 0; i < order_.size(); ++i) {
    const cheby_node* n = order_[i];
    if (static_cast<int64_t>(n->end_time) - n->start_time != length) return;
    if (i > 0 && n->start_time != order_[i - 1]->end_time) return;
  }
  per_length_ = 1.0 / static_cast<double>(length);
  even_ = true;
}

void node_index::claim(size_t s, cheby_node* node, int64_t label) {
  (s % 2 == 0 ? slots_[s / 2].at : slots_[s / 2].after) = node;
  winner_label_[s] = label;
}

void node_index::set_guess_scale() {
  const size_t m = slots_.size();
  first_time_ = m > 0 ? slots_.front().time : 1.0;
  last_time_ = m > 0 ? slots_.back().time : 0.0;
  guess_scale_ = m > 1 ? static_cast<double>(m - 1) /
                             (static_cast<double>(slots_.back().time) - slots_.front().time)
                       : 0.0;
}

size_t node_index::position_of(int32_t t) const {
  return static_cast<size_t>(
      std::lower_bound(slots_.begin(), slots_.end(), t,
                       [](const time_slot& a, int32_t v) { return a.time < v; }) -
      slots_.begin());
}

size_t node_index::slot_search(double time) const {
  const size_t m = slots_.size();
  auto at = [this](size_t j) { return static_cast<double>(slots_[j].time); };
  // Guess by interpolation, then widen by doubling steps until the time is
  // bracketed, then bisect: O(1) on even lists, O(log n) on any.
  size_t guess = static_cast<size_t>((time - slots_.front().time) * guess_scale_);
  if (guess > m - 1) guess = m - 1;
  const time_slot& g = slots_[guess];
  if (static_cast<double>(g.time) <= time && time < static_cast<double>(g.next)) return guess;
  size_t lo, hi;  // at(lo) <= time, and hi == m or time < at(hi)
  if (at(guess) <= time) {
    lo = guess;
    size_t step = 1;
    hi = guess + 1;
    while (hi < m && at(hi) <= time) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    if (hi > m) hi = m;
  } else {
    hi = guess;
    size_t step = 1;
    lo = guess >= 1 ? guess - 1 : 0;
    while (at(lo) > time) {
      hi = lo;
      step *= 2;
      lo = hi >= step ? hi - step : 0;
    }
  }
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (at(mid) <= time) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

cheby_node* node_index::find_slowly(double time) const {
  const time_slot& s = slots_[slot_search(time)];
  // After the last time the gap winner is null, and time is not beyond it.
  return static_cast<double>(s.time) == time ? s.at : s.after;
}

size_t node_index::insertion_point(int32_t end) const {
  if (sorted_) {
    return static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), end) -
                               starts_.begin());
  }
  size_t i = 0;
  while (i < starts_.size() && starts_[i] < end) ++i;
  return i;
}

cheby_node* node_index::twin_of(const cheby_node* node) const {
  auto same = [node](const cheby_node* n) {
    return n->start_time == node->start_time && n->end_time == node->end_time &&
           n->create_date == node->create_date;
  };
  if (sorted_) {
    auto range = std::equal_range(starts_.begin(), starts_.end(), node->start_time);
    for (auto it = range.first; it != range.second; ++it) {
      cheby_node* n = order_[static_cast<size_t>(it - starts_.begin())];
      if (same(n)) return n;
    }
    return nullptr;
  }
  for (size_t i = 0; i < starts_.size(); ++i) {
    if (starts_[i] == node->start_time && same(order_[i])) return order_[i];
  }
  return nullptr;
}

size_t node_index::add_time(int32_t t) {
  const size_t j = position_of(t);
  if (j < slots_.size() && slots_[j].time == t) return j;
  const size_t m = slots_.size();
  // The new point and the gap after it: inside the old range they split a
  // gap and inherit its winner; outside it nothing covers them.
  time_slot fresh{t, t, nullptr, nullptr};
  int64_t label = 0;
  if (j > 0) slots_[j - 1].next = t;
  if (j < m) fresh.next = slots_[j].time;
  if (j > 0 && j < m) {
    fresh.at = fresh.after = slots_[j - 1].after;
    label = winner_label_[2 * j - 1];
  }
  slots_.insert(slots_.begin() + static_cast<long>(j), fresh);
  if (m == 0) {
    winner_label_.assign(1, 0);
    return j;
  }
  // Slot numbers 2j and 2j+1 are new at j == 0 and inside; at the end the
  // old last point gains a gap (2m-1) and the new point follows (2m).
  const size_t at_ = j == m ? 2 * m - 1 : 2 * j;
  winner_label_.insert(winner_label_.begin() + static_cast<long>(at_), 2, label);
  return j;
}

void node_index::insert(cheby_node* node, size_t i) {
  int64_t label;
  if (order_.empty()) {
    label = 0;
  } else if (i == 0) {
    label = labels_.front() - kLabelGap;
  } else if (i == order_.size()) {
    label = labels_.back() + kLabelGap;
  } else {
    label = labels_[i - 1] + (labels_[i] - labels_[i - 1]) / 2;
  }
  if (!order_.empty() && i > 0 && i < order_.size() && label == labels_[i - 1]) {
    // No room left between the neighbours: deal the labels afresh.
    build(order_.front());
    return;
  }
  if ((i > 0 && starts_[i - 1] > node->start_time) ||
      (i < starts_.size() && node->start_time > starts_[i])) {
    sorted_ = false;
  }
  even_ = false;
  order_.insert(order_.begin() + static_cast<long>(i), node);
  starts_.insert(starts_.begin() + static_cast<long>(i), node->start_time);
  labels_.insert(labels_.begin() + static_cast<long>(i), label);
  if (node->start_time > node->end_time) return;
  add_time(node->start_time);
  add_time(node->end_time);
  const size_t first = 2 * position_of(node->start_time);
  const size_t last = 2 * position_of(node->end_time);
  for (size_t s = first; s <= last; ++s) {
    if (winner(s) == nullptr || winner_label_[s] > label) claim(s, node, label);
  }
  set_guess_scale();
}

size_t node_index::heap_bytes() const {
  return order_.capacity() * sizeof(cheby_node*) + starts_.capacity() * sizeof(int32_t) +
         labels_.capacity() * sizeof(int64_t) + slots_.capacity() * sizeof(time_slot) +
         winner_label_.capacity() * sizeof(int64_t);
}
