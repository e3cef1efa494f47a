// An allocator for the large arrays of the store's lookup indexes: arrays
// of 256 KB or more are mapped on their own and offered to the kernel
// for transparent huge pages, so that a lookup at a random time in a list
// of a million nodes costs a cache miss, not also a page-table walk (which
// under a hypervisor can cost more than the miss). Smaller arrays come from
// the ordinary heap. Internal to the store.
#ifndef CHEBY_POLYNOMIAL_HUGE_PAGES_H_
#define CHEBY_POLYNOMIAL_HUGE_PAGES_H_

#include <cstddef>
#include <new>

namespace cheby_store {

// Raw side: bytes (> 0) of memory, page aligned when large. Throws
// std::bad_alloc when the memory cannot be had, as operator new does.
void* allocate_index_bytes(size_t bytes);
void release_index_bytes(void* p, size_t bytes);

template <typename T>
struct huge_page_allocator {
  using value_type = T;
  huge_page_allocator() = default;
  template <typename U>
  huge_page_allocator(const huge_page_allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_index_bytes(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { release_index_bytes(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const huge_page_allocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const huge_page_allocator<U>&) const { return false; }
};

}  // namespace cheby_store

#endif  // CHEBY_POLYNOMIAL_HUGE_PAGES_H_
