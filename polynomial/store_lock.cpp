// The store lock (see store_lock.h).
#include "polynomial/store_lock.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// One thread's flag, listed while the thread lives.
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

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// Whether the process may use the private expedited barrier: the kernel
// offers it (Linux 4.14 on) and registration succeeds. CHEBY_STORE_LOCK_FENCED
// set in the environment keeps readers on the locked instruction, to
// compare the two or to run where the barrier misbehaves.
bool register_barrier() {
  if (std::getenv("CHEBY_STORE_LOCK_FENCED") != nullptr) return false;
  const long offered = membarrier(MEMBARRIER_CMD_QUERY);
  if (offered < 0 || (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

cheby_store_lock::cheby_store_lock() : asymmetric_(register_barrier()) {}

void cheby_store_lock::lock_shared_slowly() {
  if (reader_flag_ == nullptr) {
    thread_local reader_flag mine;
    reader_flag_ = &mine.up;
  }
  std::atomic<int>& flag = *reader_flag_;
  for (;;) {
    // Flag up first, then look for a writer: a writer raises its mark
    // first, then looks at the flags, so one of the two sees the other.
    if (asymmetric_) {
      flag.store(1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      flag.exchange(1, std::memory_order_seq_cst);
    }
    if (writing_.load(std::memory_order_seq_cst) == 0) return;
    flag.store(0, std::memory_order_release);
    while (writing_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

void cheby_store_lock::lock() {
  writers_.lock();
  writing_.store(1, std::memory_order_seq_cst);
  // Every reader that looked at the writer flag before it was raised has
  // its own flag visible after this; every later reader sees the writer.
  if (asymmetric_ && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) std::abort();
  std::lock_guard<std::mutex> hold(readers().mutex);
  for (std::atomic<int>* flag : readers().flags) {
    while (flag->load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void cheby_store_lock::unlock() {
  writing_.store(0, std::memory_order_release);
  writers_.unlock();
}
