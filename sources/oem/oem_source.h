// A state source for the fitting engine that serves positions and
// velocities from a CCSDS Orbit Ephemeris Message (OEM), versions 1.0, 2.0
// and 3.0, in the key-value text form (KVN) or the XML form.
//
// A file is read whole and refused, as "FILE:LINE: reason", for anything
// the standard forbids: a missing or repeated keyword, a keyword or feature
// of a later version than the file's (accelerations and covariance data
// came with 2.0), a useable span given by one time only or running
// backwards, INTERPOLATION without INTERPOLATION_DEGREE, data lines whose
// column count changes within a segment, malformed covariance matrices,
// and numbers that are not plain decimal numbers (NaN, infinities, "+-1").
// A UTF-8 byte-order mark is accepted. Only TIME_SYSTEM = UTC is served.
// A data line at a leap second (23:59:60) has no instant of its own in
// seconds from 1980 and is skipped with a warning. Every segment must
// describe the same OBJECT_NAME, OBJECT_ID, CENTER_NAME and REF_FRAME:
// get_state has no target name, so one source stands for one object in one
// frame. Units are those of the file (km, km/s in a conforming message);
// the fitting engine only needs directions.
//
// States between data lines follow the segment's INTERPOLATION and
// INTERPOLATION_DEGREE: LAGRANGE on positions only, HERMITE on positions
// and velocities, LINEAR. The standard names no method for a segment that
// gives none; such a segment is read as LAGRANGE of degree 7, which, like
// any Lagrange interpolation, reproduces the file's positions at its own
// epochs. A time outside every segment's useable span (USEABLE_START/
// STOP_TIME, else START/STOP_TIME, cut to the span of its data lines) is
// never extrapolated: get_state returns CHEBY_NO_DATA.
#ifndef CHEBY_SOURCES_OEM_OEM_SOURCE_H_
#define CHEBY_SOURCES_OEM_OEM_SOURCE_H_

#include <string>
#include <utility>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "sources/oem/oem_model.h"

class oem_cheby : public mt_cheby {
 public:
  oem_cheby() = default;

  // Reads file_name, replacing anything read before (on failure nothing is
  // left: get_state answers CHEBY_NO_DATA). Returns CHEBY_OK;
  // CHEBY_OPEN_ERROR (7) when the file cannot be opened or read;
  // CHEBY_READ_ERROR (8) when the message is refused. message() then says
  // why, as "FILE:LINE: reason" when a line is at fault.
  cheby_error load(const char* file_name);

  // Why the last load or get_state failed; empty after success.
  const std::string& message() const { return message_; }

  // Lines the last load skipped, one "FILE:LINE: why" each.
  const std::vector<std::string>& warnings() const { return contents_.warnings; }

  // Position (x, y, z) and, with CHEBY_POS_VEL, velocity at *time (seconds
  // from 1980, UTC), interpolated in the segment whose useable span holds
  // the time (the first such segment where two share a boundary). *time is
  // never moved; leap is not used (the file is in UTC already). Returns
  // CHEBY_OK; CHEBY_NO_DATA when no segment covers the time, or when the
  // interpolation overflows (no non-finite value is ever handed out).
  cheby_error get_state(double* time, double leap, cheby_pos_vel pv, double* state) override;

  // The useable span of the file: the earliest start and the latest end
  // (seconds from 1980). Gaps between segments are possible.
  double first_time() const;
  double last_time() const;

  // The useable spans merged where they touch or overlap, in time order:
  // the stretches of time the source answers for without a break.
  std::vector<std::pair<double, double>> spans() const;

  // True when every second of [start, end] lies in some useable span.
  bool covers(double start, double end) const;

  // Keywords of the first segment, and the header's version ("1.0", "2.0",
  // "3.0").
  const std::string& object_name() const { return contents_.object_name; }
  const std::string& object_id() const { return contents_.object_id; }
  const std::string& center_name() const { return contents_.center_name; }
  const std::string& ref_frame() const { return contents_.ref_frame; }
  const std::string& version() const { return contents_.version; }
  int segment_count() const { return static_cast<int>(contents_.segments.size()); }

 private:
  oem_contents contents_;
  std::string message_;
};

// Reads an OEM epoch (YYYY-MM-DDThh:mm:ss[.f] or YYYY-DDDThh:mm:ss[.f], an
// optional trailing Z) as seconds from 1980-01-01 00:00:00 UTC, counting
// every day as 86400 s as the time package does (the leap second 23:59:60
// carries into the next day). Returns true on success; *secs is untouched
// otherwise.
bool oem_epoch_to_secs(const std::string& text, double* secs);

#endif  // CHEBY_SOURCES_OEM_OEM_SOURCE_H_
