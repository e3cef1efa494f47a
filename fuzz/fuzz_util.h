// Shared by the fuzz targets: a scratch file holding the input bytes.
#ifndef CHEBY_FUZZ_FUZZ_UTIL_H_
#define CHEBY_FUZZ_FUZZ_UTIL_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Path of a per-process scratch file, rewritten for every input.
inline const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/cheby-fuzz-" + std::to_string(getpid());
  }();
  return path;
}

inline bool write_scratch(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

#endif  // CHEBY_FUZZ_FUZZ_UTIL_H_
