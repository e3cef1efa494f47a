// Index memory on huge pages (see huge_pages.h).
#include "polynomial/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace cheby_store {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this the heap serves an array. From it (a list of some 32,000
// nodes, 20 MB of them) the page-table walks saved outweigh the rest of
// the huge page left unused.
constexpr size_t kMapped = size_t{256} << 10;

size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_index_bytes(size_t bytes) {
  if (bytes < kMapped) return ::operator new(bytes);
  const size_t size = mapped_size(bytes);
  // One huge page more than needed, then the ends cut off, so that the
  // array starts on a huge-page boundary.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size;
  const uintptr_t end = start + size + kHugePage;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: where the kernel offers no huge pages, small pages serve.
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void release_index_bytes(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMapped) {
    ::operator delete(p);
    return;
  }
  munmap(p, mapped_size(bytes));
}

}  // namespace cheby_store
