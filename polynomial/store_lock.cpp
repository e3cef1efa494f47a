// The store lock (see store_lock.h).
#include "polynomial/store_lock.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// The reader flags of every live thread that ever took the shared side.
struct reader_flags {
  std::mutex mutex;
  std::vector<std::atomic<int>*> flags;
};

reader_flags& readers() {
  static reader_flags* all = new reader_flags;  // outlives every thread
  return *all;
}

// One thread's flag: 1 while it holds, or is about to hold, the shared side.
struct reader_flag {
  std::atomic<int> up{0};
  reader_flag() {
    std::lock_guard<std::mutex> hold(readers().mutex);
    readers().flags.push_back(&up);
  }
  ~reader_flag() {
    std::lock_guard<std::mutex> hold(readers().mutex);
    auto& f = readers().flags;
    f.erase(std::find(f.begin(), f.end(), &up));
  }
};

std::atomic<int>& my_flag() {
  thread_local reader_flag flag;
  return flag.up;
}

}  // namespace

void cheby_store_lock::lock_shared() {
  std::atomic<int>& flag = my_flag();
  for (;;) {
    // Flag up first, then look for a writer: a writer raises its mark
    // first, then looks at the flags, so one of the two sees the other.
    flag.exchange(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst) == 0) return;
    flag.store(0, std::memory_order_release);
    while (writing_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

void cheby_store_lock::unlock_shared() { my_flag().store(0, std::memory_order_release); }

void cheby_store_lock::lock() {
  writers_.lock();
  writing_.store(1, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> hold(readers().mutex);
  for (std::atomic<int>* flag : readers().flags) {
    while (flag->load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void cheby_store_lock::unlock() {
  writing_.store(0, std::memory_order_release);
  writers_.unlock();
}
