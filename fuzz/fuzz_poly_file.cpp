// Reading arbitrary bytes as a polynomial file: either a clean error code
// with nothing handed back, or a well-formed list: degrees 0..CHEBY_MAX_DEG,
// finite coefficients up to the degree and zeros above it. Where the CPU
// has a wide decoder, the portable path must give the same result, bit for
// bit.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "polynomial/file/wide_decode.h"
#include "polynomial/mt_cheby.h"

namespace {

// The list read by the portable path equals list (same code).
void same_on_the_portable_path(char* path, cheby_error code, const cheby_node* list) {
  if (cheby_file::wide_decoder_for_this_cpu() == nullptr) return;
  cheby_file::use_portable_decoding(true);
  char target[CHEBY_TARGET_NAME_LEN + 1];
  char text[CHEBY_TEXT_LEN + 1];
  int start = 0, end = 0;
  cheby_node* again = nullptr;
  const cheby_error code_again = mt_cheby::file(CHEBY_READ, path, target, text, &start, &end, &again);
  cheby_file::use_portable_decoding(false);
  if (code_again != code) __builtin_trap();
  const cheby_node* a = list;
  const cheby_node* b = again;
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (a->degree != b->degree || a->start_time != b->start_time || a->end_time != b->end_time ||
        std::memcmp(a->coef, b->coef, sizeof a->coef) != 0) {
      __builtin_trap();
    }
  }
  if (a != nullptr || b != nullptr) __builtin_trap();
  mt_cheby::free(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_scratch(data, size)) return 0;
  mt_cheby store;
  std::string path = scratch_path();
  char target[CHEBY_TARGET_NAME_LEN + 1];
  char text[CHEBY_TEXT_LEN + 1];
  int start = 0, end = 0;
  cheby_node* list = nullptr;
  cheby_error code = store.file(CHEBY_READ, &path[0], target, text, &start, &end, &list);
  same_on_the_portable_path(&path[0], code, list);
  if (code != CHEBY_OK) {
    if (list != nullptr || (code != CHEBY_OPEN_ERROR && code != CHEBY_READ_ERROR)) __builtin_trap();
    return 0;
  }
  if (std::strlen(target) > CHEBY_TARGET_NAME_LEN || std::strlen(text) > CHEBY_TEXT_LEN) __builtin_trap();
  for (cheby_node* n = list; n != nullptr; n = n->next) {
    if (n->degree < 0 || n->degree > CHEBY_MAX_DEG) __builtin_trap();
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= CHEBY_MAX_DEG; ++k) {
        if (k <= n->degree ? !std::isfinite(n->coef[a][k]) : n->coef[a][k] != 0.0) __builtin_trap();
      }
    }
  }
  store.free(&list);
  return 0;
}
