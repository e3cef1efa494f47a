// What an OEM holds once read, and the checks every form of the message
// shares. The key-value reader (oem_kvn.cpp) and the XML reader
// (oem_xml.cpp) turn their own syntax into calls of oem_builder, which
// applies the rules on versions, keywords, times, numbers and segments, so
// that a file says the same thing, and is refused for the same reasons, in
// either form.
#ifndef CHEBY_SOURCES_OEM_OEM_MODEL_H_
#define CHEBY_SOURCES_OEM_OEM_MODEL_H_

#include <string>
#include <utility>
#include <vector>

enum class oem_interpolation { lagrange, hermite, linear };

// One segment: its spans (seconds from 1980) and data lines.
struct oem_segment {
  double start = 0.0, stop = 0.0;                  // START_TIME, STOP_TIME
  double useable_start = 0.0, useable_stop = 0.0;  // cut to the data lines
  oem_interpolation method = oem_interpolation::lagrange;
  int degree = 7;
  int columns = 0;               // numbers per data line: 6, or 9 with accelerations
  std::vector<double> t;         // epochs, strictly increasing
  std::vector<double> state[6];  // x, y, z, vx, vy, vz per epoch
};

struct oem_contents {
  std::string version;  // "1.0", "2.0" or "3.0"
  std::string object_name, object_id, center_name, ref_frame;
  std::vector<oem_segment> segments;
  std::vector<std::string> warnings;  // "FILE:LINE: ..." of lines skipped
};

// A number as the standard writes one: an optional sign, digits with an
// optional decimal point (".5" and "5." included), an optional exponent;
// finite once read. NaN, infinities, hexadecimal and "+-1" are refused.
bool oem_number(const std::string& text, double* value);

// An epoch YYYY-MM-DDThh:mm:ss[.f] or YYYY-DDDThh:mm:ss[.f], optionally
// ending in Z. Second 60 is accepted only at 23:59 (a UTC leap second):
// *leap_second is then true and *secs is the instant it carries into (the
// next day's first second plus the fraction). false for anything else.
bool oem_epoch(const std::string& text, double* secs, bool* leap_second);

// Receives a message piece by piece, with the line each piece came from,
// and checks it. Every call returns false once something is wrong; error()
// then reads "FILE:LINE: reason".
class oem_builder {
 public:
  explicit oem_builder(std::string file_name) : file_(std::move(file_name)) {}

  bool version(const std::string& value, int line);
  bool header_keyword(const std::string& key, const std::string& value, int line);
  bool end_header(int line);
  bool begin_segment(int line);
  bool meta_keyword(const std::string& key, const std::string& value, int line);
  bool end_metadata(int line);
  // numbers: the data line's values as written (6, or 9 with accelerations).
  bool data_line(const std::string& epoch, const std::vector<std::string>& numbers, int line);
  // One covariance matrix: its epoch, its frame (empty when not given) and
  // the 21 values of the lower triangle, row by row.
  bool covariance(const std::string& epoch, const std::string& frame,
                  const std::vector<std::string>& values, int line);
  bool end_segment(int line);
  // The whole message has been read.
  bool finish(int line);

  bool fail(const std::string& why, int line);
  const std::string& error() const { return error_; }
  const std::string& file() const { return file_; }
  int major_version() const { return major_; }
  oem_contents& contents() { return contents_; }

 private:
  bool keyword(std::vector<std::pair<std::string, std::string>>* seen, const std::string& key,
               const std::string& value, int line);
  const std::string* find_meta(const char* key) const;
  bool meta_time(const char* key, double* secs, int line);

  std::string file_, error_;
  int major_ = 0;
  std::vector<std::pair<std::string, std::string>> header_, meta_;
  int meta_line_ = 0;
  bool in_segment_ = false;
  int covariances_ = 0;
  oem_segment seg_;
  oem_contents contents_;
};

#endif  // CHEBY_SOURCES_OEM_OEM_MODEL_H_
