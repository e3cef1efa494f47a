// Loading an OEM in either form and serving interpolated states from it.
#include "sources/oem/oem_source.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "sources/oem/oem_read.h"

// The leap-second flag is dropped, so 23:59:60 gives the same count as the next day's 00:00:00.
bool oem_epoch_to_secs(const std::string& text, double* secs) {
  double value = 0.0;
  bool leap = false;
  if (!oem_epoch(text, &value, &leap)) return false;
  *secs = value;
  return true;
}

cheby_error oem_cheby::load(const char* file_name) {
  // Clears earlier contents and message first, so a failed load leaves no segments behind.
  contents_ = oem_contents();
  message_.clear();
  const std::string name = file_name != nullptr ? file_name : "";
  std::ifstream in(name, std::ios::binary);
  if (file_name == nullptr || !in) {
    message_ = name + ": cannot be opened";
    return CHEBY_OPEN_ERROR;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    message_ = name + ": cannot be read";
    return CHEBY_OPEN_ERROR;
  }
  // Removes a UTF-8 byte-order mark, which the readers expect gone.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  oem_builder builder(name);
  const size_t first = text.find_first_not_of(" \t\r\n");
  // The form is chosen by the first non-blank character: '<' means XML, and anything else, an
  // empty file included, means key-value.
  const bool xml = first != std::string::npos && text[first] == '<';
  bool read = false;
  // An oversized XML text is refused through fail, so message_ reads like any other error.
  if (xml && text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    read = builder.fail("too large for the XML parser", 0);
  } else {
    read = xml ? oem_read_xml(text, builder) : oem_read_kvn(text, builder);
  }
  if (!read) {
    message_ = builder.error();
    return CHEBY_READ_ERROR;
  }
  // Contents are taken over only on success.
  contents_ = std::move(builder.contents());
  return CHEBY_OK;
}

// The smallest useable start over all segments, or 0.0 when there are none.
double oem_cheby::first_time() const {
  double first = 0.0;
  for (size_t i = 0; i < contents_.segments.size(); ++i) {
    const double s = contents_.segments[i].useable_start;
    if (i == 0 || s < first) first = s;
  }
  return first;
}

// The largest useable stop over all segments, or 0.0 when there are none.
double oem_cheby::last_time() const {
  double last = 0.0;
  for (size_t i = 0; i < contents_.segments.size(); ++i) {
    const double s = contents_.segments[i].useable_stop;
    if (i == 0 || s > last) last = s;
  }
  return last;
}

std::vector<std::pair<double, double>> oem_cheby::spans() const {
  std::vector<std::pair<double, double>> raw;
  for (const oem_segment& seg : contents_.segments) {
    raw.emplace_back(seg.useable_start, seg.useable_stop);
  }
  // Sorted by start, spans that overlap or touch are merged: (0,10), (10,20), (30,40) become
  // (0,20) and (30,40).
  std::sort(raw.begin(), raw.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& span : raw) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// The whole interval must fit inside one merged span, so a gap anywhere in it refuses.
bool oem_cheby::covers(double start, double end) const {
  for (const auto& span : spans()) {
    if (span.first <= start && end <= span.second) return true;
  }
  return false;
}

cheby_error oem_cheby::get_state(double* time, double, cheby_pos_vel pv, double* state) {
  const double t = *time;
  // Segments are tried in stored order, so where useable spans overlap, the first matching segment
  // serves the time. The second parameter is ignored.
  for (const oem_segment& seg : contents_.segments) {
    if (seg.useable_start <= t && t <= seg.useable_stop) {
      double out[6];
      if (!oem_interpolate(seg, t, pv == CHEBY_POS_VEL, out)) {
        message_ = "no state at this time: the interpolation overflows";
        return CHEBY_NO_DATA;
      }
      // Copies six values with velocity, or three for position only.
      std::copy(out, out + (pv == CHEBY_POS_VEL ? 6 : 3), state);
      return CHEBY_OK;
    }
  }
  message_ = "no state at this time: it lies outside every useable span";
  return CHEBY_NO_DATA;
}
