// The two forms of an OEM, each read into an oem_builder. text is the whole
// file, byte-order mark removed; both return false with the builder's
// error() set when the message is refused.
#ifndef CHEBY_SOURCES_OEM_OEM_READ_H_
#define CHEBY_SOURCES_OEM_OEM_READ_H_

#include <string>

#include "sources/oem/oem_model.h"

bool oem_read_kvn(const std::string& text, oem_builder& b);
bool oem_read_xml(const std::string& text, oem_builder& b);

// Position and, with with_velocity, velocity at time, which must lie in the
// segment's useable span, by the segment's interpolation method and degree.
// Returns false when a value comes out not finite (nothing is then to be
// trusted of the state).
bool oem_interpolate(const oem_segment& seg, double time, bool with_velocity, double* state);

#endif  // CHEBY_SOURCES_OEM_OEM_READ_H_
