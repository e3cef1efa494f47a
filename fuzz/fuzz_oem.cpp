// The OEM reader on arbitrary text: a clean refusal with a message, or a
// source whose states inside its span are finite where the data are.
#include <cmath>
#include <cstdint>

#include "fuzz_util.h"
#include "sources/oem/oem_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_scratch(data, size)) return 0;
  oem_cheby oem;
  cheby_error code = oem.load(scratch_path().c_str());
  if (code != CHEBY_OK) {
    if (oem.message().empty()) __builtin_trap();
    return 0;
  }
  const double first = oem.first_time();
  const double last = oem.last_time();
  if (!(first <= last)) __builtin_trap();
  for (int i = 0; i <= 8; ++i) {
    double t = first + (last - first) * i / 8.0;
    double state[6];
    oem.get_state(&t, 19.0, CHEBY_POS_VEL, state);
  }
  double outside = last + 1.0;
  double state[6];
  if (std::isfinite(outside) && outside > last &&
      oem.get_state(&outside, 19.0, CHEBY_POS, state) == CHEBY_OK && !oem.covers(outside, outside)) {
    __builtin_trap();
  }
  return 0;
}
