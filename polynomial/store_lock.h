// The store lock: a readers-writer lock whose shared side costs one atomic
// exchange on a flag of the calling thread's own, so that evaluations on
// many threads neither wait for each other nor pass one cache line around.
// The exclusive side (loads, fetched nodes, fits, free, delete_poly) raises
// the writer flag, which turns new readers away, then waits until every
// thread's flag is down. Writers take turns and go before new readers.
// Neither side is recursive. Internal to the store.
#ifndef CHEBY_POLYNOMIAL_STORE_LOCK_H_
#define CHEBY_POLYNOMIAL_STORE_LOCK_H_

#include <atomic>
#include <mutex>

class cheby_store_lock {
 public:
  cheby_store_lock() = default;
  cheby_store_lock(const cheby_store_lock&) = delete;
  cheby_store_lock& operator=(const cheby_store_lock&) = delete;

  // Shared side, for std::shared_lock.
  void lock_shared();
  void unlock_shared();
  // Exclusive side, for std::unique_lock.
  void lock();
  void unlock();

 private:
  std::mutex writers_;             // one writer at a time
  std::atomic<int> writing_{0};    // 1 from a writer's wait until its unlock
};

#endif  // CHEBY_POLYNOMIAL_STORE_LOCK_H_
