// cheby-fit: fits a CCSDS OEM trajectory with piecewise Chebyshev
// polynomials and writes them as a polynomial file. Every useable span of
// the file is fitted, gaps between segments left out, into one file.
//
// Exit status: 0 success; 1 a read, coverage, fit or write failure; 2 a
// usage error; 3 with --strict, an error found between samples beyond the
// tolerance (no polynomial file is then written).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cheby_version.h"
#include "polynomial/mt_cheby.h"
#include "sources/oem/oem_source.h"
#include "time/time_pkg.h"

namespace {

// Suits an Earth-orbiting spacecraft sampled every 60 s: 0.01" is a few
// decimetres in low orbit, about the accuracy of a good orbit product.
constexpr double kDefaultToleranceArcsec = 0.01;
// Equal to the library minimum, so the default always passes the degree check in main.
constexpr int kDefaultMinDegree = CHEBY_MIN_DEG;
// Also sets the shortest span that is fitted: a span under this many seconds is left out in main.
constexpr int kDefaultMaxDegree = 18;
constexpr int kDefaultStep = 60;

// A constant expression: no other unit's static initialisation (such as
// that of mt_cheby::pi) has to come first.
constexpr double kRadPerArcsec = M_PI / (180.0 * 3600.0);

// Progress is redrawn at most this often (seconds).
constexpr double kRedrawInterval = 0.1;

// The defaults are printed from the constants above, so the text follows any change to them.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: cheby-fit OEMFILE -o OUT [--target NAME] [--text TEXT]\n"
               "                 [--tolerance ARCSEC] [--min-degree N] [--max-degree N]\n"
               "                 [--step S] [--from TIME --to TIME] [--report FILE.svg]\n"
               "                 [--strict] [-v]\n"
               "       cheby-fit --help | --version\n"
               "  defaults: --tolerance %g --min-degree %d --max-degree %d --step %d,\n"
               "  every useable span of the file (gaps left out), the file's OBJECT_NAME\n"
               "  as target (its OBJECT_ID when the name is longer than %d characters).\n"
               "  --strict: exit 3, writing no file, when an error found between samples\n"
               "  exceeds the tolerance.\n"
               "  TIME: YYYY.DDD:HH:MM:SS.mmm (or a prefix) or an OEM epoch\n"
               "  YYYY-MM-DDThh:mm:ss.\n",
               kDefaultToleranceArcsec, kDefaultMinDegree, kDefaultMaxDegree, kDefaultStep,
               CHEBY_TARGET_NAME_LEN);
}

// Callers keep the first 17 characters of this text where a shorter label is wanted.
std::string time_text(double secs) {
  char text[TIME_STR_SIZE];
  time_dbl_2_str(&secs, text);
  return text;
}

// Rejects empty text, trailing characters and overflow reported by strtol, and keeps the range
// -2147483647..2147483647; "12x" and "" both fail.
bool parse_int(const char* text, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L) {
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

// Rejects trailing text, infinity and NaN; "1e-3" is accepted.
bool parse_double(const char* text, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Tries the time package's format first (0 means success), then an OEM epoch.
bool parse_time(const char* text, double* secs) {
  if (time_str_2_dbl(text, secs) == 0) return true;
  return oem_epoch_to_secs(text, secs);
}

// The OEM source with the engine's messages and progress shown to a person.
class fit_source : public oem_cheby {
 public:
  bool show_messages = false;
  bool bar = false;  // a redrawn bar on a terminal, else a line per tenth
  // The whole fitted span, which fraction uses to scale progress; the 0..1 default keeps its
  // divisor nonzero until main sets them.
  int span_start = 0, span_end = 1;

  // Messages go to stdout; if a bar is on stderr, it is first erased with a carriage return and
  // erase-to-end-of-line, so the two do not share a line on a terminal.
  void verbosity(char* message) override {
    if (!show_messages) return;
    if (bar_shown_) {
      std::fputs("\r\033[K", stderr);
      bar_shown_ = false;
    }
    std::printf("%s\n", message);
    std::fflush(stdout);
  }

  // A fit of many short nodes calls this thousands of times a second: the
  // bar is redrawn at most every kRedrawInterval.
  void progress(int time) override {
    // Kept for fraction and for finish_bar's final redraw, which can show a time a throttled call
    // did not draw.
    last_ = time;
    if (bar) {
      const auto now = std::chrono::steady_clock::now();
      // The first call always draws, since drawn_ holds no earlier time yet.
      if (draws_ == 0 || std::chrono::duration<double>(now - drawn_).count() >= kRedrawInterval) {
        drawn_ = now;
        draw_bar();
      }
      return;
    }
    // Without a terminal, one line per tenth crossed; the loop catches up on jumps, e.g. progress
    // moving from 0 to 0.35 prints 10%, 20% and 30%.
    const int tenth = static_cast<int>(10.0 * fraction());
    while (reported_tenths_ < tenth) {
      ++reported_tenths_;
      std::fprintf(stderr, "progress %3d%% (fitted to %s)\n", 10 * reported_tenths_,
                   time_text(time).substr(0, 17).c_str());
    }
  }

  // The final state of the bar, whatever the last redraw showed.
  void finish_bar() {
    // Redraws only if a bar was ever drawn, then ends the bar's line so later output starts on a
    // fresh one.
    if (bar && draws_ > 0) draw_bar();
    if (bar_shown_) std::fputc('\n', stderr);
    bar_shown_ = false;
  }

  int draws() const { return draws_; }

 private:
  // Clamped to [0, 1]; e.g. span 1000..2000 with last_ 1250 gives 0.25.
  double fraction() const {
    return std::min(1.0, std::max(0.0, (static_cast<double>(last_) - span_start) /
                                           (static_cast<double>(span_end) - span_start)));
  }
  void draw_bar() {
    const int width = 40;
    const double f = fraction();
    // For f = 0.25 and width 40: 10 '#' cells followed by 30 '.' cells.
    const int filled = static_cast<int>(f * width);
    std::string cells(filled, '#');
    cells.append(width - filled, '.');
    std::fprintf(stderr, "\r[%s] %5.1f%% %s", cells.c_str(), 100.0 * f,
                 time_text(last_).substr(0, 17).c_str());
    std::fflush(stderr);
    bar_shown_ = true;
    ++draws_;
  }
  int last_ = 0;
  int draws_ = 0;
  std::chrono::steady_clock::time_point drawn_;
  int reported_tenths_ = 0;
  bool bar_shown_ = false;
};

// One node's bounds and degree, with the largest error measure found and the time of that error.
struct node_report {
  int start, end, degree;
  double error;       // largest angle found, radians
  double error_time;  // where
};

// The largest angle between the source and a node, checked every half step
// and at both ends: a check of the result independent of the engine's scans.
node_report measure(fit_source& source, const cheby_node* node, int step) {
  // The error starts at 0 at the node's start, so a node where every sample is skipped reports 0
  // at its start time.
  node_report r{node->start_time, node->end_time, node->degree, 0.0,
                static_cast<double>(node->start_time)};
  const double length = static_cast<double>(node->end_time) - node->start_time;
  // Intervals of at most half a step, never fewer than 2; a 600 s node with step 60 gives ceil(20)
  // = 20 intervals, so 21 samples including both ends.
  const int count = std::max(2, static_cast<int>(std::ceil(2.0 * length / step)));
  for (int k = 0; k <= count; ++k) {
    double t = node->start_time + length * k / count;
    double truth[6], p[3];
    // Samples where the source gives no state are skipped rather than counted as errors.
    if (source.get_state(&t, 0.0, CHEBY_POS, truth) != CHEBY_OK) continue;
    // Maps t onto [-1, 1] as (2t - start - end) / length: start gives -1, end +1, the midpoint 0.
    const double x = ((t - node->start_time) - (node->end_time - t)) / length;
    for (int i = 0; i < 3; ++i) {
      mt_cheby::eval_poly(node->degree, const_cast<double*>(node->coef[i]), x, &p[i]);
    }
    // atan2 of the cross product's length and the dot product is the angle between the true and
    // fitted position vectors; neither vector has to be normalised, and small angles keep their
    // precision.
    const double cx = truth[1] * p[2] - truth[2] * p[1];
    const double cy = truth[2] * p[0] - truth[0] * p[2];
    const double cz = truth[0] * p[1] - truth[1] * p[0];
    const double dot = truth[0] * p[0] + truth[1] * p[1] + truth[2] * p[2];
    const double angle = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot);
    if (angle > r.error) {
      r.error = angle;
      r.error_time = t;
    }
  }
  return r;
}

// Escapes the four characters handled here; an apostrophe passes unchanged, as every attribute in
// the report is double-quoted.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Node boundaries and degrees above, each node's largest error below, both
// against time.
bool write_report(const char* path, const std::string& target,
                  const std::vector<node_report>& nodes, double tolerance, int start, int end) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  // Two stacked panels on a 1000 x 620 canvas, degrees on top and errors below, with time running
  // from x = 100 to x = 980.
  const double left = 100.0, right = 980.0, width = right - left;
  const double top1 = 50.0, bottom1 = 270.0, top2 = 330.0, bottom2 = 550.0;
  const double span = static_cast<double>(end) - start;
  // Linear in time: start maps to 100, end to 980.
  auto xpos = [&](double t) { return left + width * (t - start) / span; };
  // The error axis is the largest of the tolerance and every node's error, in arcsec, plus 10%, so
  // the tolerance line always lies in the panel; 0.01" tolerance with a worst 0.02" gives 0.022.
  double largest = tolerance;
  for (const node_report& n : nodes) largest = std::max(largest, n.error);
  const double emax = largest / kRadPerArcsec * 1.1;
  auto ypos_err = [&](double arcsec) { return bottom2 - (bottom2 - top2) * arcsec / emax; };
  // The degree axis is fixed at 0 to 25, labelled every 5.
  auto ypos_deg = [&](double degree) { return bottom1 - (bottom1 - top1) * degree / 25.0; };

  std::fprintf(f,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"620\" "
               "viewBox=\"0 0 1000 620\" font-family=\"sans-serif\" font-size=\"12\">\n"
               "<rect width=\"1000\" height=\"620\" fill=\"white\"/>\n"
               "<text x=\"500\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">%s: %zu "
               "nodes</text>\n",
               xml_escape(target).c_str(), nodes.size());
  // Frames, axes and labels.
  for (double y : {top1, top2}) {
    // Each frame's height comes from the bottom that belongs to its top.
    const double h = (y == top1 ? bottom1 : bottom2) - y;
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
                    "stroke=\"black\"/>\n", left, y, width, h);
  }
  std::fprintf(f, "<text x=\"20\" y=\"%.1f\" transform=\"rotate(-90 20 %.1f)\" "
                  "text-anchor=\"middle\">degree</text>\n",
               (top1 + bottom1) / 2, (top1 + bottom1) / 2);
  std::fprintf(f, "<text x=\"20\" y=\"%.1f\" transform=\"rotate(-90 20 %.1f)\" "
                  "text-anchor=\"middle\">largest error (arcsec)</text>\n",
               (top2 + bottom2) / 2, (top2 + bottom2) / 2);
  for (int d = 0; d <= 25; d += 5) {
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", left - 6,
                 ypos_deg(d) + 4, d);
  }
  for (int k = 0; k <= 4; ++k) {
    const double v = emax * k / 4.0;
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.3g</text>\n", left - 6,
                 ypos_err(v) + 4, v);
  }
  for (int k = 0; k <= 4; ++k) {
    const double t = start + span * k / 4.0;
    const char* anchor = k == 0 ? "start" : (k == 4 ? "end" : "middle");
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">%s</text>\n", xpos(t),
                 bottom2 + 20, anchor, time_text(t).substr(0, 17).c_str());
  }
  // Degrees as bars, one per node, boundaries as lines.
  for (const node_report& n : nodes) {
    // Bars are at least 0.5 units wide, so very short nodes stay visible.
    const double x0 = xpos(n.start), x1 = xpos(n.end);
    std::fprintf(f,
                 "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"#8fb8de\">"
                 "<title>%s - %s degree %d, largest error %.6f arcsec</title></rect>\n",
                 x0, ypos_deg(n.degree), std::max(0.5, x1 - x0), bottom1 - ypos_deg(n.degree),
                 time_text(n.start).substr(0, 17).c_str(), time_text(n.end).substr(0, 17).c_str(),
                 n.degree, n.error / kRadPerArcsec);
    std::fprintf(f,
                 "<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"#1f4e79\" "
                 "stroke-width=\"0.5\"/>\n",
                 x0, top1, x0, bottom1);
    // Each node's error is a short horizontal segment across the node, at the height of that
    // error.
    const double ye = ypos_err(n.error / kRadPerArcsec);
    std::fprintf(f,
                 "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#c0392b\" "
                 "stroke-width=\"2\"><title>%s largest error %.6f arcsec</title></line>\n",
                 x0, ye, std::max(x0 + 0.5, x1), ye, time_text(n.error_time).c_str(),
                 n.error / kRadPerArcsec);
  }
  // The tolerance is drawn as a dashed line over the whole error panel.
  const double yt = ypos_err(tolerance / kRadPerArcsec);
  std::fprintf(f,
               "<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\" stroke=\"black\" "
               "stroke-dasharray=\"6 4\"/>\n<text x=\"%.1f\" y=\"%.2f\" text-anchor=\"end\">"
               "tolerance %g\"</text>\n",
               left, yt, right, yt, right - 4, yt - 4, tolerance / kRadPerArcsec);
  std::fputs("</svg>\n", f);
  // Success rests on fclose, which also reports output still buffered and failing to write.
  return std::fclose(f) == 0;
}

const char* fit_reason(cheby_error code) {
  switch (code) {
    case CHEBY_FIT_ERROR:
      return "no fit within the tolerance: a piece shorter than --max-degree seconds would be "
             "needed (raise the tolerance or the maximum degree)";
    case CHEBY_ARG_ERROR: return "invalid fitting arguments";
    case CHEBY_NO_DATA: return "the file holds no state for part of the span";
    default: return "the fit failed";
  }
}

// A copy of a node list in the same order; the registry keeps the original
// and frees it when the next fit of the same target replaces it.
cheby_node* copy_list(const cheby_node* list) {
  // The pointer to the last next field appends in order, with no special case for the head.
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  for (const cheby_node* n = list; n != nullptr; n = n->next) {
    *tail = new cheby_node(*n);
    (*tail)->next = nullptr;
    tail = &(*tail)->next;
  }
  return head;
}

// The target name: --target, else OBJECT_NAME, else OBJECT_ID when the name
// does not fit the registry; *why then says so.
bool choose_target(const oem_cheby& source, bool given, std::string* target, std::string* why) {
  // With --target given, target already holds it and is only checked: non-empty and fitting.
  if (given) return cheby_name_fits(target->c_str()) && !target->empty();
  const std::string& name = source.object_name();
  const std::string& id = source.object_id();
  if (!name.empty() && cheby_name_fits(name.c_str())) {
    *target = name;
    return true;
  }
  if (!id.empty() && cheby_name_fits(id.c_str())) {
    *target = id;
    *why = "OBJECT_ID; OBJECT_NAME \"" + name + "\" is longer than " +
           std::to_string(CHEBY_TARGET_NAME_LEN) + " characters";
    return true;
  }
  *target = name;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* oem_path = nullptr;
  const char* out_path = nullptr;
  const char* report_path = nullptr;
  std::string target, text;
  bool have_target = false, have_text = false, verbose = false, strict = false;
  double tolerance_arcsec = kDefaultToleranceArcsec;
  int min_degree = kDefaultMinDegree, max_degree = kDefaultMaxDegree, step = kDefaultStep;
  const char* from_text = nullptr;
  const char* to_text = nullptr;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      // An option's value is never taken from another option: "-o --help"
      // must not write a file named --help.
      if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0' &&
                            std::strchr("0123456789.", argv[i + 1][1]) == nullptr)) {
        std::fprintf(stderr, "cheby-fit: %s needs a value\n", arg.c_str());
        usage(stderr);
        // Exits from inside the lambda, with the usage-error status.
        std::exit(2);
      }
      return argv[++i];
    };
    auto bad = [&](const char* v) {
      std::fprintf(stderr, "cheby-fit: bad value for %s: %s\n", arg.c_str(), v);
      std::exit(2);
    };
    if (arg == "-o" || arg == "--output") {
      out_path = value();
    } else if (arg == "--target") {
      target = value();
      have_target = true;
    } else if (arg == "--text") {
      text = value();
      have_text = true;
    } else if (arg == "--tolerance") {
      const char* v = value();
      // Also rejects zero and negative tolerances.
      if (!parse_double(v, &tolerance_arcsec) || !(tolerance_arcsec > 0.0)) bad(v);
    } else if (arg == "--min-degree") {
      const char* v = value();
      if (!parse_int(v, &min_degree)) bad(v);
    } else if (arg == "--max-degree") {
      const char* v = value();
      if (!parse_int(v, &max_degree)) bad(v);
    } else if (arg == "--step") {
      const char* v = value();
      if (!parse_int(v, &step) || step <= 0) bad(v);
    } else if (arg == "--from") {
      from_text = value();
    } else if (arg == "--to") {
      to_text = value();
    } else if (arg == "--report") {
      report_path = value();
    } else if (arg == "--strict") {
      strict = true;
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("cheby-fit %s\n", CHEBY_VERSION);
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "cheby-fit: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else if (oem_path == nullptr) {
      oem_path = argv[i];
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (oem_path == nullptr || out_path == nullptr) {
    usage(stderr);
    return 2;
  }
  // Min must be below max, since the degrees tried run from min up to max - 1.
  if (min_degree < CHEBY_MIN_DEG || max_degree > CHEBY_MAX_DEG || min_degree >= max_degree) {
    std::fprintf(stderr,
                 "cheby-fit: degrees must satisfy %d <= --min-degree < --max-degree <= %d "
                 "(degrees up to max - 1 are tried)\n",
                 CHEBY_MIN_DEG, CHEBY_MAX_DEG);
    return 2;
  }
  // Either both bounds are given or neither is.
  if ((from_text == nullptr) != (to_text == nullptr)) {
    std::fprintf(stderr, "cheby-fit: --from and --to go together\n");
    return 2;
  }

  fit_source source;
  const cheby_error loaded = source.load(oem_path);
  if (loaded != CHEBY_OK) {
    std::fprintf(stderr, "cheby-fit: %s\n", source.message().c_str());
    return 1;
  }
  for (const std::string& warning : source.warnings()) {
    std::fprintf(stderr, "cheby-fit: warning: %s\n", warning.c_str());
  }

  // Whole seconds inside the useable span: nodes start and end on seconds.
  double from = std::ceil(source.first_time());
  double to = std::floor(source.last_time());
  if (from_text != nullptr) {
    if (!parse_time(from_text, &from) || !parse_time(to_text, &to)) {
      std::fprintf(stderr, "cheby-fit: --from and --to need times such as 2024.001:00:00:00\n");
      return 2;
    }
    if (from != std::floor(from) || to != std::floor(to)) {
      std::fprintf(stderr, "cheby-fit: --from and --to must be whole seconds\n");
      return 2;
    }
    // Only given bounds are checked here; defaults come from the source's own first and last
    // times.
    if (!source.covers(from, to)) {
      std::fprintf(stderr,
                   "cheby-fit: %s has no states for all of %s - %s (outside its useable span "
                   "or across a gap between segments)\n",
                   oem_path, time_text(from).c_str(), time_text(to).c_str());
      return 1;
    }
  }
  // Nodes keep int seconds, so both bounds must fit an int; the negated comparison also rejects
  // NaN.
  if (!(from < to) || from < -2147483648.0 || to > 2147483647.0) {
    std::fprintf(stderr, "cheby-fit: empty or unrepresentable span %s - %s\n",
                 time_text(from).c_str(), time_text(to).c_str());
    return 1;
  }

  // The pieces to fit: each useable span's whole seconds within [from, to].
  std::vector<std::pair<int, int>> pieces;
  // Each useable span is cut to [from, to] in whole seconds; a span of 100.5 to 5000.2 with from 0
  // and to 3000 gives 101 to 3000.
  for (const auto& span : source.spans()) {
    const double a = std::max(from, std::ceil(span.first));
    const double b = std::min(to, std::floor(span.second));
    // With the default 18, a = 101 and b = 119 is kept (18 s) while b = 118 is left out.
    if (b - a >= max_degree) {
      pieces.emplace_back(static_cast<int>(a), static_cast<int>(b));
    } else if (b > a || from_text == nullptr) {
      std::fprintf(stderr,
                   "cheby-fit: warning: useable span %s - %s is shorter than --max-degree "
                   "(%d s) and is left out\n",
                   time_text(span.first).c_str(), time_text(span.second).c_str(), max_degree);
    }
  }
  if (pieces.empty()) {
    std::fprintf(stderr, "cheby-fit: %s has no useable span long enough to fit\n", oem_path);
    return 1;
  }

  std::string target_source;
  // target_source stays empty unless OBJECT_ID was chosen, which keeps the summary's note off.
  if (!choose_target(source, have_target, &target, &target_source)) {
    std::fprintf(stderr,
                 "cheby-fit: target name \"%s\" is not 1 to %d characters; give --target\n",
                 target.c_str(), CHEBY_TARGET_NAME_LEN);
    return 2;
  }
  // The default text is "cheby-fit of" plus the file's base name, cut to fit; only a given --text
  // can fail the check below.
  if (!have_text) {
    const char* base = std::strrchr(oem_path, '/');
    text = std::string("cheby-fit of ") + (base != nullptr ? base + 1 : oem_path);
    if (text.size() > CHEBY_TEXT_LEN) text.resize(CHEBY_TEXT_LEN);
  }
  if (text.size() > CHEBY_TEXT_LEN) {
    std::fprintf(stderr, "cheby-fit: --text is longer than %d characters\n", CHEBY_TEXT_LEN);
    return 2;
  }

  // The file's span runs from the first piece's start to the last piece's end, and so includes any
  // gaps between pieces.
  const int start = pieces.front().first;
  const int end = pieces.back().second;
  const double tolerance = tolerance_arcsec * kRadPerArcsec;
  source.show_messages = verbose;
  // A redrawn bar only when stderr is a terminal; otherwise progress prints one line per tenth.
  source.bar = isatty(fileno(stderr)) != 0;
  source.span_start = start;
  source.span_end = end;

  // A writable, nul-terminated copy, since fit and file take char*.
  std::vector<char> name(target.begin(), target.end());
  name.push_back('\0');
  // Pieces in time order; each fitted list runs last node first, so the
  // whole list is built by putting each piece's copy in front.
  cheby_node* list = nullptr;
  const auto began = std::chrono::steady_clock::now();
  for (const auto& piece : pieces) {
    cheby_node* fitted = nullptr;
    // Passes the span's own bounds; fitted belongs to the source, which is why each result is
    // copied.
    const cheby_error rc = source.fit(name.data(), piece.first, piece.second, min_degree,
                                      max_degree, tolerance, step, verbose ? 1 : 0, &fitted);
    if (rc != CHEBY_OK) {
      source.finish_bar();
      std::fprintf(stderr, "cheby-fit: fit of %s - %s failed (code %d): %s\n",
                   time_text(piece.first).c_str(), time_text(piece.second).c_str(), rc,
                   fit_reason(rc));
      // Frees the copies of the pieces fitted before this one.
      mt_cheby::free(&list);
      return 1;
    }
    // The copy's last node is linked to the list so far and the copy becomes the head; pieces A
    // then B give B's nodes, last first, followed by A's.
    cheby_node* copy = copy_list(fitted);
    cheby_node* last = copy;
    while (last->next != nullptr) last = last->next;
    last->next = list;
    list = copy;
  }
  // Times only the fitting loop, not loading or measuring.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  source.finish_bar();

  std::vector<node_report> nodes;
  // The list runs last node first, so the reports are reversed into time order.
  for (const cheby_node* n = list; n != nullptr; n = n->next) nodes.push_back(measure(source, n, step));
  std::reverse(nodes.begin(), nodes.end());
  // A map keeps the degrees ascending in the summary.
  std::map<int, int> degrees;
  // The first node with the largest error is kept; a later equal error does not replace it.
  const node_report* worst = &nodes.front();
  for (const node_report& n : nodes) {
    ++degrees[n.degree];
    if (n.error > worst->error) worst = &n;
  }
  const bool beyond = worst->error > tolerance;

  std::printf("target        %s%s\n", target.c_str(),
              target_source.empty() ? "" : (" (from " + target_source + ")").c_str());
  std::printf("span          %s - %s\n", time_text(start).c_str(), time_text(end).c_str());
  if (pieces.size() > 1) {
    std::printf("pieces        %zu (gaps between useable spans left out):", pieces.size());
    for (const auto& piece : pieces) {
      std::printf(" %s - %s", time_text(piece.first).substr(0, 17).c_str(),
                  time_text(piece.second).substr(0, 17).c_str());
    }
    std::printf("\n");
  }
  std::printf("nodes         %zu\n", nodes.size());
  std::printf("degrees used ");
  for (const auto& d : degrees) std::printf(" %d (x%d)", d.first, d.second);
  std::printf("\n");
  std::printf("largest error %.6f arcsec at %s (tolerance %g)\n", worst->error / kRadPerArcsec,
              time_text(worst->error_time).c_str(), tolerance_arcsec);
  std::printf("time taken    %.3f s\n", seconds);
  if (beyond) {
    // Flushed first, so the summary appears before the message when stdout and stderr share a
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "cheby-fit: %s: the largest error found between samples, %.6f arcsec at %s, "
                 "exceeds the tolerance of %g arcsec (a smaller --step samples more "
                 "closely)\n",
                 strict ? "error" : "warning", worst->error / kRadPerArcsec,
                 time_text(worst->error_time).c_str(), tolerance_arcsec);
  }

  int status = 0;
  // Under --strict with an error beyond the tolerance, status 3 and no file; otherwise the file is
  // written even when the tolerance is exceeded.
  if (beyond && strict) {
    std::printf("written       nothing (--strict)\n");
    status = 3;
  } else {
    std::vector<char> text_buffer(text.begin(), text.end());
    text_buffer.push_back('\0');
    int file_start = start, file_end = end;
    // Writes the combined list under the chosen name and text, with the overall start and end.
    const cheby_error written = mt_cheby::file(CHEBY_WRITE, const_cast<char*>(out_path),
                                               name.data(), text_buffer.data(), &file_start,
                                               &file_end, &list);
    if (written != CHEBY_OK) {
      std::fprintf(stderr, "cheby-fit: %s could not be written (code %d)\n", out_path, written);
      mt_cheby::free(&list);
      return 1;
    }
    std::printf("written       %s\n", out_path);
  }
  // The list is freed whether or not a file was written.
  mt_cheby::free(&list);

  // The report is written in both cases, including when --strict wrote nothing; a report failure
  // returns 1 instead of that 3.
  if (report_path != nullptr) {
    if (!write_report(report_path, target, nodes, tolerance, start, end)) {
      std::fprintf(stderr, "cheby-fit: report %s could not be written\n", report_path);
      return 1;
    }
    std::printf("report        %s\n", report_path);
  }
  return status;
}
