// The OEM reader on arbitrary text: a clean refusal with a message, or a
// source whose every answer is a finite state or a refusal. Inside a
// useable span the only refusal is an interpolation that overflows; outside
// every span there is no state at all.
#include <cmath>
#include <cstdint>

#include "fuzz_util.h"
#include "sources/oem/oem_source.h"

namespace {

// get_state at t: CHEBY_OK with six finite numbers, or CHEBY_NO_DATA with a
// message; anything else stops the fuzzer. Returns the code.
cheby_error checked_state(oem_cheby& oem, double t) {
  double asked = t;
  double state[6];
  for (double& s : state) s = std::nan("");
  const cheby_error rc = oem.get_state(&asked, 19.0, CHEBY_POS_VEL, state);
  if (asked != t) __builtin_trap();
  if (rc == CHEBY_OK) {
    for (double s : state) {
      if (!std::isfinite(s)) __builtin_trap();
    }
  } else if (rc != CHEBY_NO_DATA || oem.message().empty()) {
    __builtin_trap();
  }
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_scratch(data, size)) return 0;
  oem_cheby oem;
  cheby_error code = oem.load(scratch_path().c_str());
  if (code != CHEBY_OK) {
    if (oem.message().empty() || oem.segment_count() != 0) __builtin_trap();
    checked_state(oem, 0.0);
    return 0;
  }
  const double first = oem.first_time();
  const double last = oem.last_time();
  if (!(first <= last) || !std::isfinite(first) || !std::isfinite(last)) __builtin_trap();
  for (const auto& span : oem.spans()) {
    if (!(span.first <= span.second) || !oem.covers(span.first, span.second)) __builtin_trap();
    for (int i = 0; i <= 8; ++i) checked_state(oem, span.first + (span.second - span.first) * i / 8.0);
  }
  const double outside[] = {first - 1.0, last + 1.0};
  for (double t : outside) {
    if (t < first || t > last) {
      if (checked_state(oem, t) != CHEBY_NO_DATA) __builtin_trap();
    }
  }
  return 0;
}
