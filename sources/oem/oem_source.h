// A state source for the fitting engine that serves positions and
// velocities from a CCSDS Orbit Ephemeris Message (OEM) in its key-value
// text form, versions 1.0 and 2.0.
//
// Read: the header (CCSDS_OEM_VERS first, then any keywords), COMMENT lines
// anywhere, one or more segments of META_START ... META_STOP followed by
// data lines "epoch x y z vx vy vz [ax ay az]", and covariance blocks
// (COVARIANCE_START ... COVARIANCE_STOP), which are skipped. Epochs are
// YYYY-MM-DDThh:mm:ss[.f] or YYYY-DDDThh:mm:ss[.f], optionally ending in Z.
// Only TIME_SYSTEM = UTC is served. Every segment must describe the same
// OBJECT_NAME, CENTER_NAME and REF_FRAME: get_state has no target name, so
// one source stands for one object in one frame. Units are those of the
// file (km, km/s in a conforming message); the fitting engine only needs
// directions.
//
// States between data lines come from Hermite interpolation on positions
// and velocities of the n = max(2, ceil((INTERPOLATION_DEGREE + 1) / 2))
// data lines nearest the time (fewer when the segment has fewer), which
// gives a polynomial of degree 2n - 1: 7 for the default degree of 7. The
// INTERPOLATION keyword is read but not obeyed: every line carries a
// velocity, and Hermite interpolation uses it. Acceleration columns are
// checked and not used. A time outside every segment's useable span (its
// USEABLE_START/STOP_TIME, else START/STOP_TIME, cut to the span of its data
// lines) is never extrapolated: get_state returns CHEBY_NO_DATA.
#ifndef CHEBY_SOURCES_OEM_OEM_SOURCE_H_
#define CHEBY_SOURCES_OEM_OEM_SOURCE_H_

#include <string>
#include <vector>

#include "polynomial/mt_cheby.h"

class oem_cheby : public mt_cheby {
 public:
  oem_cheby() = default;

  // Reads file_name, replacing anything read before (on failure nothing is
  // left: get_state answers CHEBY_NO_DATA). Returns CHEBY_OK;
  // CHEBY_OPEN_ERROR (7) when the file cannot be opened; CHEBY_READ_ERROR
  // (8) when a line is malformed, a required keyword is missing, epochs do
  // not increase, the time system is not UTC, or the segments disagree.
  // message() then says why, as "FILE:LINE: reason" when a line is at fault.
  cheby_error load(const char* file_name);

  // Why the last load or get_state failed; empty after success.
  const std::string& message() const { return message_; }

  // Position (x, y, z) and, with CHEBY_POS_VEL, velocity at *time (seconds
  // from 1980, UTC), interpolated in the segment whose useable span holds
  // the time (the first such segment where two share a boundary). *time is
  // never moved; leap is not used (the file is in UTC already). Returns
  // CHEBY_OK, or CHEBY_NO_DATA when no segment covers the time.
  cheby_error get_state(double* time, double leap, cheby_pos_vel pv, double* state) override;

  // The useable span of the file: the first segment's start and the last
  // segment's end (seconds from 1980). Gaps between segments are possible.
  double first_time() const;
  double last_time() const;

  // True when every second of [start, end] lies in some useable span.
  bool covers(double start, double end) const;

  // Keywords of the first segment, and the header's version ("1.0", "2.0").
  const std::string& object_name() const { return object_name_; }
  const std::string& center_name() const { return center_name_; }
  const std::string& ref_frame() const { return ref_frame_; }
  const std::string& version() const { return version_; }
  int segment_count() const { return static_cast<int>(segments_.size()); }

 private:
  struct segment {
    double useable_start = 0.0;
    double useable_stop = 0.0;
    int points = 2;  // data lines used per interpolation
    std::vector<double> t;         // epochs, strictly increasing
    std::vector<double> state[6];  // x, y, z, vx, vy, vz per epoch
  };
  void interpolate(const segment& seg, double time, bool with_velocity, double* state) const;

  std::vector<segment> segments_;
  std::string object_name_, center_name_, ref_frame_, version_;
  std::string message_;
};

// Reads an OEM epoch (YYYY-MM-DDThh:mm:ss[.f] or YYYY-DDDThh:mm:ss[.f], an
// optional trailing Z) as seconds from 1980-01-01 00:00:00 UTC, counting
// every day as 86400 s as the time package does (a second 60 carries into
// the next minute). Returns true on success; *secs is untouched otherwise.
bool oem_epoch_to_secs(const std::string& text, double* secs);

#endif  // CHEBY_SOURCES_OEM_OEM_SOURCE_H_
