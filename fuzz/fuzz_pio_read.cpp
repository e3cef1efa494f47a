// Every read transfer, and the lookup-table reader, on arbitrary files.
#include <cstdint>

#include "fuzz_util.h"
#include "pio/pio_pkg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !write_scratch(data + 1, size - 1)) return 0;
  const int lookup = data[0] & 1;
  int status = 0;
  std::string path = scratch_path();
  if (pio_open(&path[0], PIO_READ, lookup, &status) == nullptr) return 0;
  if (lookup) pio_record(data[0] >> 1);
  // Cycle through the transfers until the file is exhausted; every read past
  // the end marks the file failed, so this ends.
  for (int i = 0; i < 4096 && !pio_failed(); ++i) {
    char c = 0;
    short s = 0;
    int v = 0;
    float f = 0;
    double d = 0;
    char buf[8];
    int three = 3;
    switch (i % 7) {
      case 0: pio_i4(&v); break;
      case 1: pio_r8(&d); break;
      case 2: pio_i2(&s); break;
      case 3: pio_r4(&f); break;
      case 4: pio_l4(&v); break;
      case 5: pio_i1(&c); pio_l1(&c); break;
      case 6: pio_c(buf, &three); break;
    }
  }
  pio_close_status(&status);
  return 0;
}
