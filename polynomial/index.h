// The lookup index of one node list: finds in O(log n) the node that a walk
// of the list from its head would return, the first node in list order whose
// closed interval [start_time, end_time] holds a time. Lists may overlap,
// touch and come in any order. Internal to the store; callers hold the store
// lock (shared for find, exclusive for every change).
//
// The list's distinct start and end times cut the time line into points and
// the open gaps between them; the set of nodes covering a time is the same
// all over one point or gap, so each keeps the first of them in list order
// (its winner). A time is placed by a search over the sorted times, guessed
// by interpolation first, which lands at once on lists of even nodes.
#ifndef CHEBY_POLYNOMIAL_INDEX_H_
#define CHEBY_POLYNOMIAL_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "polynomial/mt_cheby.h"

class node_index {
 public:
  node_index() = default;
  node_index(const node_index&) = delete;
  node_index& operator=(const node_index&) = delete;

  // Indexes the list starting at head (null: empty), replacing what the
  // index held. O(n log n) for n nodes; the list itself is not changed.
  void build(cheby_node* head);

  // The first node in list order covering time (seconds from 1980; the
  // node's integer times are compared as doubles, both ends included), or
  // null when none does (also for a NaN). Safe to call from several threads
  // at once while nothing changes the index.
  cheby_node* find(double time) const;

  // Where the store inserts a new node that ends at end: the position in
  // list order (0 = the head, size() = the end) of the first node whose
  // start_time >= end. O(log n) while the list is in start order, else a
  // scan of the start times.
  size_t insertion_point(int32_t end) const;

  // The node at position i in list order, null for i == size().
  cheby_node* node_at(size_t i) const { return i < order_.size() ? order_[i] : nullptr; }

  // Records node, which the caller has just linked into the list at
  // position i (from insertion_point, before any other change). Costs
  // memory moves, no rebuild, but for a rare relabelling after many
  // insertions at one place.
  void insert(cheby_node* node, size_t i);

  // A node of the list with the same start_time, end_time and create_date
  // as node, or null.
  cheby_node* twin_of(const cheby_node* node) const;

  // Number of nodes indexed, and the bytes the index holds on the heap.
  size_t size() const { return order_.size(); }
  size_t heap_bytes() const;

 private:
  // Slot of time: 2j the point times_[j], 2j+1 the gap (times_[j],
  // times_[j+1]); -1 outside every node's range.
  long slot_of(double time) const;
  long slot_search(double time) const;
  // Inserts t into times_ when missing, splitting the slots around it.
  size_t add_time(int32_t t);
  size_t position_of(int32_t t) const;  // index of t in times_ (present)
  void set_guess_scale();

  // What find reads first, together.
  std::vector<int32_t> times_;         // distinct start and end times, sorted
  std::vector<cheby_node*> winner_;    // per slot, null when nothing covers
  // The slot of the previous find: repeated requests of a target near one
  // time skip the search. Only a hint, checked before use.
  mutable std::atomic<long> last_slot_{-1};
  // (times_.size() - 1) / (last time - first time): a time's place in an
  // even list, by one multiplication.
  double guess_scale_ = 0.0;
  std::vector<int64_t> winner_label_;  // label of each slot's winner

  // List order: the nodes, their start times and their order labels
  // (increasing along the list, spaced so that insertions fit between).
  std::vector<cheby_node*> order_;
  std::vector<int32_t> starts_;
  std::vector<int64_t> labels_;
  bool sorted_ = true;  // list order is nondecreasing start_time
};

#endif  // CHEBY_POLYNOMIAL_INDEX_H_
