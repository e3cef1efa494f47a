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

#include <cstddef>
#include <cstdint>
#include <vector>

#include "polynomial/huge_pages.h"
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
  // at once while nothing changes the index. Inline: a guess that lands
  // costs one multiplication and one slot.
  cheby_node* find(double time) const {
    // The negated test also sends a NaN away.
    if (!(time >= first_time_ && time <= last_time_)) return nullptr;
    if (even_) {
      // Node i covers [first + i L, first + (i + 1) L]; inside it, or at its
      // end (where the node after starts, later in list order), it is the
      // first to cover the time. Starts, and guesses rounded the wrong way,
      // go to the slots.
      size_t i = static_cast<size_t>((time - first_time_) * per_length_);
      const size_t n = order_.size();
      if (i > n - 1) i = n - 1;
      cheby_node* node = order_[i];
      if (static_cast<double>(node->start_time) < time &&
          time <= static_cast<double>(node->end_time)) {
        return node;
      }
    }
    size_t guess = static_cast<size_t>((time - first_time_) * guess_scale_);
    const size_t m = slots_.size();
    if (guess > m - 1) guess = m - 1;
    const time_slot& g = slots_[guess];
    const double at = g.time;
    if (at <= time && time < static_cast<double>(g.next)) return at == time ? g.at : g.after;
    return find_slowly(time);
  }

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
  // One distinct start or end time of the list and the winners of the point
  // at it and of the open gap up to the next time (null when nothing covers
  // it, always after the last time). Holding the next time too lets a guess
  // be checked, and the winner taken, from one place in memory.
  struct time_slot {
    int32_t time;
    int32_t next;  // the following time; equal to time in the last slot
    cheby_node* at;
    cheby_node* after;
  };

  // find() for a time its guess missed.
  cheby_node* find_slowly(double time) const;
  // Index j in slots_ with slots_[j].time <= time < slots_[j].next, or the
  // last one; time within the first and last times.
  size_t slot_search(double time) const;
  // Inserts t into slots_ when missing, splitting the gap around it.
  size_t add_time(int32_t t);
  size_t position_of(int32_t t) const;  // index of t in slots_ (present)
  // Sets the first and last times and the guess scale from slots_.
  void set_guess_scale();
  // Sets even_ and per_length_ from the list order.
  void set_even();
  // Winner and its label of slot s: 2j the point at slots_[j], 2j+1 the gap.
  void claim(size_t s, cheby_node* node, int64_t label);
  cheby_node* winner(size_t s) const { return s % 2 == 0 ? slots_[s / 2].at : slots_[s / 2].after; }

  // What a lookup in an even list reads comes first, in 56 bytes, so that
  // with the list head in front of the index (see list_body) it takes one
  // cache line.
  //
  // The first and last times as doubles; an empty index holds 1 and 0,
  // which no time lies between.
  double first_time_ = 1.0;
  double last_time_ = 0.0;
  // Whether the list is even: nodes in time order, each starting where the
  // one before ends, all of one length. A lookup then finds a node by one
  // multiplication and reads 8 bytes of index, not a slot of 24: a third of
  // the memory to keep in cache for long lists. Held only as built; a node
  // inserted afterwards clears it.
  double per_length_ = 0.0;  // 1 / the common length
  bool even_ = false;
  // List order: the nodes, their start times and their order labels
  // (increasing along the list, spaced so that insertions fit between).
  // In the even case a lookup reads the nodes: huge pages when large.
  std::vector<cheby_node*, cheby_store::huge_page_allocator<cheby_node*>> order_;

  // (slots_.size() - 1) / (last time - first time): a time's place in an
  // even list of slots, by one multiplication.
  double guess_scale_ = 0.0;
  // Sorted by time. The array a lookup in an uneven list reads: huge pages
  // when large.
  std::vector<time_slot, cheby_store::huge_page_allocator<time_slot>> slots_;
  std::vector<int64_t> winner_label_;  // label of each slot's winner
  std::vector<int32_t> starts_;
  std::vector<int64_t> labels_;
  bool sorted_ = true;  // list order is nondecreasing start_time
};

#endif  // CHEBY_POLYNOMIAL_INDEX_H_
