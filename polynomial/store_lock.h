// The store lock: a readers-writer lock whose shared side costs a plain
// store to a flag of the calling thread's own, so that evaluations on many
// threads neither wait for each other nor pass one cache line around, and
// back-to-back evaluations on one thread overlap in the processor (no
// locked instruction, hence no full fence, per evaluation).
//
// The exclusive side (loads, fetched nodes, fits, free, delete_poly) raises
// the writer flag, makes every running thread of the process pass a full
// memory barrier (Linux membarrier, private expedited), then waits until
// every thread's flag is down. That barrier is what orders a reader's flag
// store before its look at the writer flag; where the kernel does not offer
// it, readers raise their flag with an atomic exchange instead. Writers
// take turns and go before new readers. Neither side is recursive.
// Internal to the store.
#ifndef CHEBY_POLYNOMIAL_STORE_LOCK_H_
#define CHEBY_POLYNOMIAL_STORE_LOCK_H_

#include <atomic>
#include <mutex>

class cheby_store_lock {
 public:
  cheby_store_lock();
  cheby_store_lock(const cheby_store_lock&) = delete;
  cheby_store_lock& operator=(const cheby_store_lock&) = delete;

  // Shared side, for std::shared_lock.
  void lock_shared() {
    std::atomic<int>* flag = reader_flag_;
    if (flag != nullptr && asymmetric_) {
      flag->store(1, std::memory_order_relaxed);
      // Only the compiler is kept from moving the load above the store; the
      // processor is kept from it by the writer's barrier.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (writing_.load(std::memory_order_acquire) == 0) return;
    }
    lock_shared_slowly();
  }
  void unlock_shared() { reader_flag_->store(0, std::memory_order_release); }

  // Exclusive side, for std::unique_lock.
  void lock();
  void unlock();

  // Whether readers go without a locked instruction (the kernel offers the
  // process-wide barrier).
  bool asymmetric() const { return asymmetric_; }

 private:
  // First use on a thread (registers its flag), a writer in the way, or no
  // process-wide barrier.
  void lock_shared_slowly();

  // This thread's flag: 1 while it holds, or is about to hold, the shared
  // side. Null until the thread first takes the shared side. The libraries
  // are built position independent, which would reach thread-local data
  // through a call per access; the initial-exec model makes it one load
  // (it holds for programs linking the libraries and for shared objects
  // loaded at start-up or dlopen'ed while static TLS room remains).
  static inline thread_local std::atomic<int>* reader_flag_
      __attribute__((tls_model("initial-exec"))) = nullptr;

  std::mutex writers_;             // one writer at a time
  std::atomic<int> writing_{0};    // 1 from a writer's wait until its unlock
  bool asymmetric_ = false;
};

#endif  // CHEBY_POLYNOMIAL_STORE_LOCK_H_
