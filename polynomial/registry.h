// The store's registry behind mt_cheby::cheby_head: the lock, the name map
// that finds a name's first entry, the node lists with their lookup indexes
// (shared by entries that loaded one unchanged file), and the generation
// count that tells cached lookups a list was released or replaced.
// Internal to the store.
//
// Locking: every function here expects the store lock to be held, shared
// for ready() and generation(), exclusive for everything else.
#ifndef CHEBY_POLYNOMIAL_REGISTRY_H_
#define CHEBY_POLYNOMIAL_REGISTRY_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <shared_mutex>
#include <vector>

#include "polynomial/index.h"
#include "polynomial/mt_cheby.h"
#include "polynomial/store_lock.h"

namespace cheby_store {

// A target name as a key: its at most CHEBY_TARGET_NAME_LEN bytes,
// zero-padded to 16, in two words, so that names compare in two compares.
struct name_key {
  uint64_t w[2];
  bool operator==(const name_key& o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
};
static_assert(CHEBY_TARGET_NAME_LEN < 16, "name_key holds a name and its NUL in 16 bytes");

// Sanitizers (GCC names them with macros, Clang through __has_feature)
// would report the bytes that the 16-byte load below reads past a name.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHEBY_NAMES_BYTE_BY_BYTE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CHEBY_NAMES_BYTE_BY_BYTE 1
#endif
#endif
#ifndef CHEBY_NAMES_BYTE_BY_BYTE
#define CHEBY_NAMES_BYTE_BY_BYTE 0
#endif

// The key of name; false for a null name or one longer than
// CHEBY_TARGET_NAME_LEN (it cannot be held by an entry: cutting it would
// let two targets share one). Reads no byte past the name's NUL.
inline bool name_key_of(const char* name, name_key* out) {
  if (name == nullptr) return false;
#if defined(__SSE2__) && !CHEBY_NAMES_BYTE_BY_BYTE
  // The 16 bytes from name lie in one page unless the name starts in the
  // last 15 bytes of one, so loading them at once cannot fault (as string
  // routines of the C library do); the bytes past the NUL are not the
  // name's and are cleared. Every evaluation passes here: one load and a
  // few vector operations instead of a loop over the characters.
  // Sanitizer builds take the loop, which reads only the name's bytes.
  if ((reinterpret_cast<uintptr_t>(name) & 4095) <= 4096 - 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
    const unsigned nul =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    if (nul == 0) return false;  // no NUL in 16 bytes: longer than 15 characters
    const __m128i length = _mm_set1_epi8(static_cast<char>(__builtin_ctz(nul)));
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out->w),
                     _mm_and_si128(bytes, _mm_cmpgt_epi8(length, lane)));
    return true;
  }
#endif
  unsigned char bytes[16] = {};
  size_t i = 0;
  for (; i < sizeof bytes && name[i] != '\0'; ++i) bytes[i] = static_cast<unsigned char>(name[i]);
  if (i > CHEBY_TARGET_NAME_LEN) return false;
  std::memcpy(out->w, bytes, sizeof bytes);
  return true;
}

// What tells one file on disk from another and from its own older
// contents: device, inode, size, modification and change times, and a
// hash of the bytes (for files changed too recently for the times to tell).
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t content_hash = 0;
};

// One node list and its index, held by one or more registry entries. A list
// held by several entries is never changed in place: an entry about to
// change it gets a copy of its own first (make_private).
// Cache-line aligned: head and what a lookup reads of the index share the
// first line.
struct alignas(64) list_body {
  cheby_node* head = nullptr;         // the list as indexed
  node_index index;
  std::vector<cheby_list*> holders;   // entries whose head is this list
  // Set while the list is exactly what a file held: a later load of the
  // same unchanged file registers this list again instead of a copy.
  bool from_file = false;
  file_identity file;
  char target[CHEBY_TARGET_NAME_LEN + 1] = "";
  char text[CHEBY_TEXT_LEN + 1] = "";
  int start = 0;
  int end = 0;
};

// The store lock: shared by evaluations, exclusive for every change.
cheby_store_lock& registry_lock();
inline cheby_store_lock& lock() {
  // Looked up once; after that a check of the guard, inline, on the path
  // of every evaluation.
  static cheby_store_lock& held = registry_lock();
  return held;
}

// Counts releases and replacements of registered lists (loads, fit, free,
// delete_poly) and deletions of bodies; a cached lookup made under another
// count is stale.
extern std::atomic<uint64_t> generation_count;
inline uint64_t generation() { return generation_count.load(std::memory_order_acquire); }
void changed();

// cheby_head when the name map was last brought up to date; entries in
// front of it were put there by code outside the store.
extern cheby_list* synced_head;

// Shared lock: the entry and body of name's first entry, when the registry
// is up to date for it; false when prepare() must run first (a name without
// an entry, or entries and lists changed by code outside the store).
bool ready(const name_key& name, cheby_list** entry, list_body** body);

// Shared lock: whether entry and body, which ready() gave for some name
// under the current generation, are still that name's first entry and its
// body (nothing outside the store changed the registry since).
inline bool still_first(const cheby_list* entry, const list_body* body) {
  return mt_cheby::cheby_head == synced_head && body->head == entry->head;
}

// Exclusive lock: brings the name map up to date and returns name's first
// entry and its body; when the name has no entry and create is set, puts an
// entry with an empty list at the front. False when there is no entry.
bool prepare(const char* name, bool create, cheby_list** entry, list_body** body);

// A new body for the list at head, indexed. Holds no entry yet. May run
// without the lock: the body is not yet reachable.
list_body* new_body(cheby_node* head);

// Puts a new entry named name (fits the field) holding body at the front.
cheby_list* add_entry(const char* name, list_body* body);

// Gives entry a list of its own (a copy when others share its list) and
// returns its body; the body no longer counts as a file's contents.
list_body* make_private(cheby_list* entry);

// The list of body now starts at head (a node was linked in front); every
// holder follows.
void set_head(list_body* body, cheby_node* head);

// Makes entry hold body instead of its list; the old list is released when
// no other entry holds it.
void replace_list(cheby_list* entry, list_body* body);

// The body registered for an unchanged file of this identity, or null.
// content_hash is compared only when the times are too recent to tell.
list_body* loaded_file(const file_identity& id, bool times_are_recent);
// Offers body (from_file set) for later loads of its file.
void remember_file(list_body* body);

// free() of a list: handles a list that entries hold (see mt_cheby::free).
void release(cheby_node** list);

// Before and after delete_poly edits *list in place.
void before_edit(cheby_node** list);
void after_edit(cheby_node** list);

// Deletes node and every node linked behind it.
void release_nodes(cheby_node* node);

// Test hook: live bodies and the nodes they hold.
void counts(size_t* bodies, size_t* nodes);

}  // namespace cheby_store

#endif  // CHEBY_POLYNOMIAL_REGISTRY_H_
