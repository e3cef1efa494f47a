// Reading a CCSDS OEM (key-value text form) and serving interpolated states
// from it.
#include "sources/oem/oem_source.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

// Most data lines one interpolation may use: 2n conditions fill the
// divided-difference table.
constexpr int kMaxPoints = 32;

std::string trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool starts_with_word(const std::string& line, const char* word) {
  const size_t n = std::char_traits<char>::length(word);
  return line.compare(0, n, word) == 0 && (line.size() == n || line[n] == ' ' || line[n] == '\t');
}

// "KEY = VALUE" with optional blanks around '='; VALUE may hold blanks.
bool split_keyword(const std::string& line, std::string* key, std::string* value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  if (key->empty() || key->find_first_of(" \t") != std::string::npos) return false;
  return true;
}

// The whole token must be a number; from_chars ignores the locale.
bool parse_double(const std::string& token, double* value) {
  if (!token.empty() && token[0] == '+') return parse_double(token.substr(1), value);
  const char* first = token.data();
  const char* last = first + token.size();
  const auto result = std::from_chars(first, last, *value);
  return result.ec == std::errc() && result.ptr == last;
}

bool parse_int(const std::string& token, int* value) {
  const char* first = token.data();
  const char* last = first + token.size();
  const auto result = std::from_chars(first, last, *value);
  return result.ec == std::errc() && result.ptr == last;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly `width` decimal digits at text[pos].
bool digits(const std::string& text, size_t pos, size_t width, int* value) {
  if (pos + width > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool oem_epoch_to_secs(const std::string& input, double* secs) {
  std::string text = input;
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
  const size_t t = text.find('T');
  if (t == std::string::npos) return false;
  int year = 0, month = 0, day = 0;
  if (!digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-') return false;
  int64_t days = 0;
  if (t == 10 && text[7] == '-') {
    if (!digits(text, 5, 2, &month) || !digits(text, 8, 2, &day)) return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return false;
    const int last = lengths[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day < 1 || day > last) return false;
    days = days_from_civil(year, month, day);
  } else if (t == 8) {
    int doy = 0;
    if (!digits(text, 5, 3, &doy)) return false;
    if (doy < 1 || doy > (is_leap(year) ? 366 : 365)) return false;
    days = days_from_civil(year, 1, 1) + doy - 1;
  } else {
    return false;
  }
  int hour = 0, minute = 0;
  const size_t h = t + 1;
  if (!digits(text, h, 2, &hour) || text.size() < h + 6 || text[h + 2] != ':' ||
      !digits(text, h + 3, 2, &minute) || text[h + 5] != ':') {
    return false;
  }
  const std::string sec_text = text.substr(h + 6);
  // Two digits of whole seconds, then an optional fraction; no exponent.
  if (sec_text.size() < 2 || sec_text[0] < '0' || sec_text[0] > '9' || sec_text[1] < '0' ||
      sec_text[1] > '9') {
    return false;
  }
  if (sec_text.size() > 2) {
    if (sec_text[2] != '.') return false;
    for (size_t i = 3; i < sec_text.size(); ++i) {
      if (sec_text[i] < '0' || sec_text[i] > '9') return false;
    }
  }
  double second = 0.0;
  if (!parse_double(sec_text, &second)) return false;
  if (hour > 23 || minute > 59 || second >= 61.0) return false;
  const int64_t epoch_1980 = days_from_civil(1980, 1, 1);
  *secs = static_cast<double>((days - epoch_1980) * 86400 + hour * 3600 + minute * 60) + second;
  return true;
}

cheby_error oem_cheby::load(const char* file_name) {
  segments_.clear();
  object_name_.clear();
  center_name_.clear();
  ref_frame_.clear();
  version_.clear();
  message_.clear();
  const std::string name = file_name != nullptr ? file_name : "";
  std::ifstream in(name);
  if (file_name == nullptr || !in) {
    message_ = name + ": cannot be opened";
    return CHEBY_OPEN_ERROR;
  }

  int line_no = 0;
  auto fail = [&](const std::string& why) {
    segments_.clear();
    object_name_.clear();
    center_name_.clear();
    ref_frame_.clear();
    version_.clear();
    std::ostringstream out;
    out << name << ":" << line_no << ": " << why;
    message_ = out.str();
    return CHEBY_READ_ERROR;
  };

  enum class state { version, header, meta, data, covariance, after_covariance };
  state where = state::version;
  std::vector<std::pair<std::string, std::string>> meta;
  int meta_line = 0;
  segment seg;
  int seg_line = 0;
  double seg_start = 0.0, seg_stop = 0.0;

  // Closes the segment being read: at least two data lines, a useable span
  // cut to the data so that nothing is extrapolated.
  auto finish_segment = [&]() -> bool {
    if (seg.t.size() < 2) {
      line_no = seg_line;
      return false;
    }
    seg.useable_start = std::max(seg.useable_start, seg.t.front());
    seg.useable_stop = std::min(seg.useable_stop, seg.t.back());
    seg.points = std::min<int>(seg.points, static_cast<int>(seg.t.size()));
    segments_.push_back(seg);
    return true;
  };

  std::string raw;
  while (std::getline(in, raw)) {
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = trim(raw);
    if (line.empty() || starts_with_word(line, "COMMENT") || line == "COMMENT") continue;

    if (where == state::version) {
      std::string key, value;
      if (!split_keyword(line, &key, &value) || key != "CCSDS_OEM_VERS") {
        return fail("expected CCSDS_OEM_VERS as the first keyword");
      }
      if (value != "1.0" && value != "2.0") {
        return fail("OEM version " + value + " is not supported (1.0 and 2.0 are)");
      }
      version_ = value;
      where = state::header;
      continue;
    }

    if (line == "META_START") {
      if (where == state::meta) return fail("META_START inside a metadata block");
      if (where == state::covariance) return fail("META_START inside a covariance block");
      if (where == state::data || where == state::after_covariance) {
        if (!finish_segment()) return fail("segment holds fewer than two data lines");
      }
      meta.clear();
      meta_line = line_no;
      where = state::meta;
      continue;
    }

    switch (where) {
      case state::version:
        break;
      case state::header: {
        std::string key, value;
        if (!split_keyword(line, &key, &value)) return fail("malformed header line");
        break;
      }
      case state::meta: {
        if (line == "META_STOP") {
          auto find = [&](const char* key) -> const std::string* {
            for (const auto& kv : meta) {
              if (kv.first == key) return &kv.second;
            }
            return nullptr;
          };
          for (const char* required : {"OBJECT_NAME", "OBJECT_ID", "CENTER_NAME", "REF_FRAME",
                                       "TIME_SYSTEM", "START_TIME", "STOP_TIME"}) {
            if (find(required) == nullptr) {
              return fail(std::string("metadata lacks ") + required);
            }
          }
          if (*find("TIME_SYSTEM") != "UTC") {
            return fail("TIME_SYSTEM " + *find("TIME_SYSTEM") +
                        " is not supported; only UTC is");
          }
          if (segments_.empty()) {
            object_name_ = *find("OBJECT_NAME");
            center_name_ = *find("CENTER_NAME");
            ref_frame_ = *find("REF_FRAME");
          } else if (*find("OBJECT_NAME") != object_name_ ||
                     *find("CENTER_NAME") != center_name_ || *find("REF_FRAME") != ref_frame_) {
            return fail("segment describes another object, center or frame than the first");
          }
          seg = segment();
          seg_line = meta_line;
          if (!oem_epoch_to_secs(*find("START_TIME"), &seg_start) ||
              !oem_epoch_to_secs(*find("STOP_TIME"), &seg_stop) || seg_stop < seg_start) {
            return fail("START_TIME and STOP_TIME do not make a span");
          }
          seg.useable_start = seg_start;
          seg.useable_stop = seg_stop;
          if (const std::string* v = find("USEABLE_START_TIME")) {
            if (!oem_epoch_to_secs(*v, &seg.useable_start)) return fail("bad USEABLE_START_TIME");
          }
          if (const std::string* v = find("USEABLE_STOP_TIME")) {
            if (!oem_epoch_to_secs(*v, &seg.useable_stop)) return fail("bad USEABLE_STOP_TIME");
          }
          int degree = 7;
          if (const std::string* v = find("INTERPOLATION_DEGREE")) {
            if (!parse_int(*v, &degree) || degree < 1 || degree > 2 * kMaxPoints - 1) {
              return fail("INTERPOLATION_DEGREE must be an integer from 1 to 63");
            }
          }
          seg.points = std::max(2, (degree + 2) / 2);
          where = state::data;
          break;
        }
        std::string key, value;
        if (!split_keyword(line, &key, &value)) return fail("malformed metadata line");
        static const char* const known[] = {
            "OBJECT_NAME",        "OBJECT_ID",         "CENTER_NAME",   "REF_FRAME",
            "REF_FRAME_EPOCH",    "TIME_SYSTEM",       "START_TIME",    "USEABLE_START_TIME",
            "USEABLE_STOP_TIME",  "STOP_TIME",         "INTERPOLATION", "INTERPOLATION_DEGREE"};
        if (std::find(std::begin(known), std::end(known), key) == std::end(known)) {
          return fail("unknown metadata keyword " + key);
        }
        meta.emplace_back(key, value);
        break;
      }
      case state::data: {
        if (line == "COVARIANCE_START") {
          where = state::covariance;
          break;
        }
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        for (std::string token; fields >> token;) tokens.push_back(token);
        if (tokens.size() != 7 && tokens.size() != 10) {
          return fail("a data line holds an epoch and 6 or 9 numbers");
        }
        double epoch = 0.0;
        if (!oem_epoch_to_secs(tokens[0], &epoch)) return fail("bad epoch " + tokens[0]);
        double values[9];
        for (size_t i = 1; i < tokens.size(); ++i) {
          if (!parse_double(tokens[i], &values[i - 1])) return fail("bad number " + tokens[i]);
        }
        if (epoch < seg_start || epoch > seg_stop) {
          return fail("epoch " + tokens[0] + " lies outside START_TIME..STOP_TIME");
        }
        if (!seg.t.empty() && epoch <= seg.t.back()) return fail("epochs do not increase");
        seg.t.push_back(epoch);
        for (int i = 0; i < 6; ++i) seg.state[i].push_back(values[i]);
        break;
      }
      case state::covariance:
        if (line == "COVARIANCE_STOP") where = state::after_covariance;
        break;
      case state::after_covariance:
        return fail("only a new segment may follow a covariance block");
    }
  }
  if (where == state::version) return fail("not an OEM: CCSDS_OEM_VERS missing");
  if (where == state::header) return fail("no segment");
  if (where == state::meta) return fail("metadata block not closed by META_STOP");
  if (where == state::covariance) return fail("covariance block not closed by COVARIANCE_STOP");
  if (!finish_segment()) return fail("segment holds fewer than two data lines");
  return CHEBY_OK;
}

double oem_cheby::first_time() const {
  double first = 0.0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i == 0 || segments_[i].useable_start < first) first = segments_[i].useable_start;
  }
  return first;
}

double oem_cheby::last_time() const {
  double last = 0.0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i == 0 || segments_[i].useable_stop > last) last = segments_[i].useable_stop;
  }
  return last;
}

bool oem_cheby::covers(double start, double end) const {
  std::vector<std::pair<double, double>> spans;
  for (const segment& seg : segments_) spans.emplace_back(seg.useable_start, seg.useable_stop);
  std::sort(spans.begin(), spans.end());
  double reached = start;
  bool started = false;
  for (const auto& span : spans) {
    if (span.first > reached) break;
    if (span.second >= reached) {
      reached = span.second;
      started = true;
    }
    if (started && reached >= end) return true;
  }
  return started && reached >= end;
}

cheby_error oem_cheby::get_state(double* time, double, cheby_pos_vel pv, double* state) {
  const double t = *time;
  for (const segment& seg : segments_) {
    if (seg.useable_start <= t && t <= seg.useable_stop) {
      interpolate(seg, t, pv == CHEBY_POS_VEL, state);
      return CHEBY_OK;
    }
  }
  message_ = "no state at this time: it lies outside every useable span";
  return CHEBY_NO_DATA;
}

void oem_cheby::interpolate(const segment& seg, double time, bool with_velocity,
                            double* state) const {
  const int total = static_cast<int>(seg.t.size());
  const int n = std::min(seg.points, kMaxPoints);
  // The window of n lines centred on the gap that holds the time.
  int gap = static_cast<int>(std::upper_bound(seg.t.begin(), seg.t.end(), time) - seg.t.begin()) - 1;
  gap = std::max(0, std::min(gap, total - 2));
  int first = gap - (n / 2 - 1);
  first = std::max(0, std::min(first, total - n));

  // Time scaled to the window keeps the divided differences well sized.
  const double t0 = seg.t[first];
  const double h = seg.t[first + n - 1] - t0;
  const double s = (time - t0) / h;
  const int m = 2 * n;
  double z[2 * kMaxPoints];
  for (int i = 0; i < n; ++i) z[2 * i] = z[2 * i + 1] = (seg.t[first + i] - t0) / h;
  for (int axis = 0; axis < 3; ++axis) {
    // Divided differences on doubled nodes: a repeated node's first-order
    // difference is the derivative, d(position)/ds = velocity * h.
    double q[2 * kMaxPoints];
    for (int i = 0; i < n; ++i) q[2 * i] = q[2 * i + 1] = seg.state[axis][first + i];
    for (int level = 1; level < m; ++level) {
      for (int i = m - 1; i >= level; --i) {
        if (level == 1 && (i % 2) == 1) {
          q[i] = seg.state[3 + axis][first + i / 2] * h;
        } else {
          q[i] = (q[i] - q[i - 1]) / (z[i] - z[i - level]);
        }
      }
    }
    double value = q[m - 1];
    double slope = 0.0;
    for (int k = m - 2; k >= 0; --k) {
      slope = slope * (s - z[k]) + value;
      value = value * (s - z[k]) + q[k];
    }
    state[axis] = value;
    if (with_velocity) state[3 + axis] = slope / h;
  }
}
