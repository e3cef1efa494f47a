// The adaptive fitting engine: argument checks, bisection and messages,
// sampling, registration, re-expansion, trimming of node lists, the dense
// solve, and accuracy against Keplerian ellipses.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"
#include "tests/kepler.h"

namespace {

// A state source built from a function of time that records every hook
// call. `deliver` may move the time asked for, as a tabulated source would.
class recording_source : public mt_cheby {
 public:
  // Gives the six-element state, position then velocity, at a time.
  std::function<void(double, double*)> truth;
  // Maps the requested time to the time actually answered. It is the identity unless a test
  // installs a grid or clamp.
  std::function<double(double)> deliver = [](double t) { return t; };
  // Decides which requested times get CHEBY_NO_DATA.
  std::function<bool(double)> fails_at = [](double) { return false; };
  // Holds every requested time, recorded before deliver moves it, so tests see the engine's
  // request order.
  std::vector<double> asked;
  // The pv argument of each request, recorded in step with asked.
  std::vector<int> asked_pv;
  std::vector<std::string> messages;
  std::vector<int> progress_times;
  int leap_calls = 0;

  // Always answers a 19 s leap. leap_calls lets tests check that each fit asks once.
  cheby_error get_leap(int, int, double& leap) override {
    ++leap_calls;
    leap = 19.0;
    return CHEBY_OK;
  }
  // A failing time is still recorded in asked, so it counts as a hook call. The delivered time is
  // written back through the pointer, and only 3 or 6 values are copied, depending on pv.
  cheby_error get_state(double* time, double, cheby_pos_vel pv, double* state) override {
    asked.push_back(*time);
    asked_pv.push_back(pv);
    if (fails_at(*time)) return CHEBY_NO_DATA;
    *time = deliver(*time);
    double s[6];
    truth(*time, s);
    for (int i = 0; i < (pv == CHEBY_POS_VEL ? 6 : 3); ++i) state[i] = s[i];
    return CHEBY_OK;
  }
  void verbosity(char* message) override { messages.emplace_back(message); }
  void progress(int time) override { progress_times.push_back(time); }
  // The total of every hook call. The argument tests require 0, which proves the checks run before
  // any hook.
  int hook_calls() const {
    return leap_calls + static_cast<int>(asked.size() + messages.size() + progress_times.size());
  }
};

// Captures the orbit by value, so the function outlives the caller's orbit.
std::function<void(double, double*)> orbit_truth(const kepler_orbit& orbit) {
  return [orbit](double t, double* s) { orbit.state(t, s); };
}

// Still at (L, 0, 0) before `kink`, then drifting in y as c (t - kink)^2:
// position and velocity are continuous, the second derivative is not, so
// one polynomial over the kink fits badly while each side is exact.
std::function<void(double, double*)> kinked_truth(double kink) {
  return [kink](double t, double* s) {
    // For kink = 500 and t = 510: d = 10, y = 100, vy = 20. For t at or before the kink, y and vy
    // are both 0.
    const double d = t > kink ? t - kink : 0.0;
    s[0] = 1.0e6;
    s[1] = d * d;
    s[2] = 0.0;
    s[3] = 0.0;
    s[4] = 2.0 * d;
    s[5] = 0.0;
  };
}

// Returns the nodes in list order, which for a fit is last piece first.
std::vector<cheby_node*> nodes_of(cheby_node* list) {
  std::vector<cheby_node*> out;
  for (cheby_node* n = list; n != nullptr; n = n->next) out.push_back(n);
  return out;
}

// Walks the global registry from cheby_head and returns the first entry whose target matches
// exactly.
cheby_list* entry_named(const char* name) {
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (std::strcmp(e->target, name) == 0) return e;
  }
  return nullptr;
}

// Counts matching entries, so a refit that added a second entry would show up.
int entries_named(const char* name) {
  int count = 0;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (std::strcmp(e->target, name) == 0) ++count;
  }
  return count;
}

void node_position(cheby_node* node, double t, double* p) {
  // Equals (2t - start - end) / (end - start), the node's own map onto [-1, 1]. For example, node
  // [0, 600] at t = 150 gives (150 - 450) / 600 = -0.5.
  const double x = ((t - node->start_time) - (node->end_time - t)) /
                   static_cast<double>(node->end_time - node->start_time);
  for (int i = 0; i < 3; ++i) mt_cheby::eval_poly(node->degree, node->coef[i], x, &p[i]);
}

std::string error_line_for(double radians, const char* when) {
  char text[132];
  std::snprintf(text, sizeof text, "    Maximum Angular Error is %f Arcseconds at %s",
                radians * 180.0 * 3600.0 / M_PI, when);
  return text;
}

// "YYYY.DDD:HH:MM:SS" of seconds from 1980, by counting whole years from
// 1980 with the Gregorian leap rule: independent of the time package.
std::string day_time(long long secs) {
  // Uses the Gregorian leap rule: 2000 has 366 days and 1900 has 365.
  auto year_days = [](int y) { return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365; };
  // Floor division, so negative seconds fall on an earlier day. For example, -1003 gives days = -1
  // and rem = 85397, which is 23:43:17 on 1979.365.
  long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const long long rem = secs - days * 86400;
  int year = 1980;
  while (days < 0) days += year_days(--year);
  while (days >= year_days(year)) days -= year_days(year++);
  char text[40];
  std::snprintf(text, sizeof text, "%04d.%03lld:%02lld:%02lld:%02lld", year, days + 1, rem / 3600,
                rem / 60 % 60, rem % 60);
  return text;
}

// The arcseconds of an error line whose time lies in [a, b] (time strings
// of one format order as their instants do), or -1.0 for any other line.
double error_line_arcsec(const std::string& line, long long a, long long b) {
  const std::string head = "    Maximum Angular Error is ";
  const std::string mid = " Arcseconds at ";
  const size_t at = line.find(mid);
  // rfind(head, 0) == 0 is a prefix test.
  if (line.rfind(head, 0) != 0 || at == std::string::npos) return -1.0;
  const std::string when = line.substr(at + mid.size());
  // "YYYY.DDD:HH:MM:SS.mmm" is 21 characters. The fixed-width fields make string order equal time
  // order, so the window check [a, b] is a plain string comparison.
  if (when.size() != 21 || when < day_time(a) + ".000" || when > day_time(b) + ".000") return -1.0;
  const std::string number = line.substr(head.size(), at - head.size());
  char* stop = nullptr;
  const double arcsec = std::strtod(number.c_str(), &stop);
  // Rejects an empty number or any trailing text after it.
  return !number.empty() && *stop == '\0' ? arcsec : -1.0;
}

// A fitted piece as the messages report it.
struct reported_piece {
  long long start, end;
  int degree;
  bool operator==(const reported_piece& o) const {
    return start == o.start && end == o.end && degree == o.degree;
  }
};

// Reads a verbose fit's messages as the depth-first walk over [start, end]
// that they must be: each interval is bisected ("Interval .. Bisected"),
// fails ("Failed to Fit", an error line over the tolerance) and is split at
// its truncated midpoint, or fits ("Fit .. with Degree d", an error line
// within the tolerance). Collects the fitted pieces in time order; `fault`
// names the first message out of place.
struct message_walk {
  const std::vector<std::string>& messages;
  // Converts the tolerance from radians to arcseconds, because the error lines are parsed in
  // arcseconds.
  double tolerance_arcsec;
  // The index of the next message to consume.
  size_t next = 0;
  std::vector<reported_piece> pieces;
  std::string fault;

  // The constructor performs the whole walk. Afterwards every message must have been consumed, or
  // a fault is recorded.
  message_walk(const std::vector<std::string>& m, double tolerance, long long start, long long end)
      : messages(m), tolerance_arcsec(tolerance / kArcsec) {
    walk(start, end);
    if (fault.empty() && next != messages.size()) {
      fault = "messages left over from " + std::to_string(next);
    }
  }

  // Keeps only the first fault. It returns false so that the && chain in walk stops recursing.
  bool fail(const std::string& why) {
    if (fault.empty()) {
      fault = "message " + std::to_string(next) + " (" +
              (next < messages.size() ? messages[next] : std::string("none")) + "): " + why;
    }
    return false;
  }

  bool walk(long long a, long long b) {
    const std::string span = day_time(a) + " - " + day_time(b);
    if (next >= messages.size()) return fail("missing for " + span);
    const std::string& m = messages[next];
    const std::string fit_head = "Fit " + span + " with Degree ";
    const std::string fit_tail = " Chebychev Polynomial";
    // A bisection has no error line; the walk simply descends into both halves.
    if (m == "Interval " + span + " Bisected") {
      ++next;
    } else if (m == "Failed to Fit " + span) {
      ++next;
      // The negated comparison also rejects -1 from an unparsable line and rejects NaN.
      if (next >= messages.size() || !(error_line_arcsec(messages[next], a, b) > tolerance_arcsec)) {
        return fail("expected an error line over the tolerance");
      }
      ++next;
    } else if (m.rfind(fit_head, 0) == 0 && m.size() > fit_head.size() + fit_tail.size() &&
               m.compare(m.size() - fit_tail.size(), fit_tail.size(), fit_tail) == 0) {
      const std::string digits =
          m.substr(fit_head.size(), m.size() - fit_head.size() - fit_tail.size());
      const int degree = std::atoi(digits.c_str());
      // The to_string round trip rejects signs, leading zeros and non-digits that atoi would
      // accept.
      if (std::to_string(degree) != digits) return fail("degree is not a number");
      ++next;
      const double arcsec = next < messages.size() ? error_line_arcsec(messages[next], a, b) : -1.0;
      // The 1e-6 slack covers the six decimal places that %f prints.
      if (arcsec < 0.0 || arcsec > tolerance_arcsec + 1e-6) {
        return fail("expected an error line within the tolerance");
      }
      ++next;
      pieces.push_back({a, b, degree});
      return true;
    } else {
      return fail("expected a message for " + span);
    }
    // The midpoint truncates toward zero in long long, so it cannot overflow. For example, a =
    // -1003 and b = 0 give -501.
    const long long mid = (a + b) / 2;
    // The left half comes first, matching the depth-first order in which the messages arrive.
    return walk(a, mid) && walk(mid, b);
  }
};

// The pieces of a node list in time order (the list runs last first).
std::vector<reported_piece> pieces_of(cheby_node* list) {
  std::vector<reported_piece> out;
  for (cheby_node* n = list; n != nullptr; n = n->next) {
    // Inserting each node at the front reverses the last-first list into time order.
    out.insert(out.begin(), reported_piece{n->start_time, n->end_time, n->degree});
  }
  return out;
}

// ---- Arguments ------------------------------------------------------------

TEST(FitArguments, InvalidArgumentsAreRefusedBeforeAnyHook) {
  struct arguments {
    const char* what;
    const char* target;
    int start, end, min_deg, max_deg;
    double tolerance;
    int step;
  };
  // Each case breaks exactly one rule: positive finite tolerance, min_deg of at least 5, max_deg
  // of at most 25, min_deg not above max_deg, start before end, positive step, and a non-null name
  // of at most 15 characters.
  const arguments cases[] = {
      {"tolerance zero", "ARGS", 0, 600, 5, 15, 0.0, 60},
      {"tolerance negative", "ARGS", 0, 600, 5, 15, -1e-6, 60},
      {"tolerance NaN", "ARGS", 0, 600, 5, 15, std::nan(""), 60},
      {"min_deg 4", "ARGS", 0, 600, 4, 15, 1e-6, 60},
      {"max_deg 26", "ARGS", 0, 600, 5, 26, 1e-6, 60},
      {"min_deg above max_deg", "ARGS", 0, 600, 12, 11, 1e-6, 60},
      {"start equals end", "ARGS", 600, 600, 5, 15, 1e-6, 60},
      {"start after end", "ARGS", 700, 600, 5, 15, 1e-6, 60},
      {"step zero", "ARGS", 0, 600, 5, 15, 1e-6, 0},
      {"step negative", "ARGS", 0, 600, 5, 15, 1e-6, -60},
      {"name of 16 characters", "ABCDEFGHIJKLMNOP", 0, 600, 5, 15, 1e-6, 60},
      {"null name", nullptr, 0, 600, 5, 15, 1e-6, 60},
  };
  for (const arguments& c : cases) {
    SCOPED_TRACE(c.what);
    recording_source source;
    source.truth = orbit_truth(kepler_orbit());
    // Holds 16 characters plus the terminator.
    char target[32];
    if (c.target != nullptr) std::strcpy(target, c.target);
    // A sentinel address that is never dereferenced. It shows whether fit wrote to the list
    // pointer.
    cheby_node* list = reinterpret_cast<cheby_node*>(0x1);
    EXPECT_EQ(source.fit(c.target != nullptr ? target : nullptr, c.start, c.end, c.min_deg,
                         c.max_deg, c.tolerance, c.step, 1, &list),
              CHEBY_ARG_ERROR);
    EXPECT_EQ(source.hook_calls(), 0);
    EXPECT_EQ(list, reinterpret_cast<cheby_node*>(0x1));
  }
  // A 16-character name must not be registered in a truncated 15-character form.
  EXPECT_EQ(entry_named("ABCDEFGHIJKLMNO"), nullptr);
  EXPECT_EQ(entry_named("ARGS"), nullptr);
}

TEST(FitArguments, NameOfFifteenCharactersIsAccepted) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "ABCDEFGHIJKLMNO";
  // A null list pointer is accepted; the result is still registered.
  EXPECT_EQ(source.fit(target, 0, 600, 5, 15, 1.0 * kArcsec, 60, 0, nullptr), CHEBY_OK);
  EXPECT_NE(entry_named(target), nullptr);
}

TEST(FitArguments, BaseClassHasNoStates) {
  mt_cheby base;
  char target[] = "BASEFIT";
  cheby_node* list = nullptr;
  // The base class's get_state has no states to give, so fit fails with CHEBY_NO_DATA and
  // registers nothing.
  EXPECT_EQ(base.fit(target, 0, 600, 5, 15, 1e-6, 60, 0, &list), CHEBY_NO_DATA);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(entry_named(target), nullptr);
}

// ---- Pieces, messages, progress ------------------------------------------

TEST(FitDriver, OnePolynomialCoversAShortSpan) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "ONENODE";
  cheby_node* list = nullptr;
  ASSERT_EQ(source.fit(target, 0, 600, 5, 15, 1.0 * kArcsec, 60, 1, &list), CHEBY_OK);
  const auto nodes = nodes_of(list);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->start_time, 0);
  EXPECT_EQ(nodes[0]->end_time, 600);
  EXPECT_EQ(nodes[0]->create_date, 0);
  EXPECT_GE(nodes[0]->degree, 5);
  // The upper bound is 14 because the highest degree tried is one below max_deg, as the DEG24 test
  // shows.
  EXPECT_LE(nodes[0]->degree, 14);
  for (int i = 0; i < 3; ++i) {
    // Coefficients above the chosen degree must be zero through the last of the 26 slots.
    for (int j = nodes[0]->degree + 1; j < 26; ++j) EXPECT_EQ(nodes[0]->coef[i][j], 0.0);
  }
  ASSERT_EQ(source.messages.size(), 2u);
  char fit_line[132];
  // 0 to 600 s from 1980 reads as 00:00:00 to 00:10:00 on day 1980.001.
  std::snprintf(fit_line, sizeof fit_line,
                "Fit 1980.001:00:00:00 - 1980.001:00:10:00 with Degree %d Chebychev Polynomial",
                nodes[0]->degree);
  EXPECT_EQ(source.messages[0], fit_line);
  const double arcsec = error_line_arcsec(source.messages[1], 0, 600);
  EXPECT_GE(arcsec, 0.0) << source.messages[1];
  EXPECT_LE(arcsec, 1.0 + 1e-6) << source.messages[1];
  EXPECT_EQ(source.leap_calls, 1);
  // Progress is reported once per fitted piece, at that piece's end time.
  EXPECT_EQ(source.progress_times, std::vector<int>{600});
  // The registry holds the same nodes.
  cheby_list* entry = entry_named(target);
  ASSERT_NE(entry, nullptr);
  // The returned list and the registry entry are the same nodes, not copies.
  EXPECT_EQ(entry->head, list);
}

TEST(FitDriver, OneSplitAtTheTruncatedMidpoint) {
  struct span {
    const char* what;
    int start, end, mid;
    const char *start_text, *mid_text, *end_text;
  };
  // 0 to 1000 splits at 500, which is 00:08:20.
  const span cases[] = {
      {"at the midpoint", 0, 1000, 500, "1980.001:00:00:00", "1980.001:00:08:20",
       "1980.001:00:16:40"},
      // start + end overflows 32 bits.
      {"past 2038", 2147481000, 2147483000, 2147482000, "2048.019:02:30:00", "2048.019:02:46:40",
       "2048.019:03:03:20"},
      {"before the epoch", -1003, 0, -501, "1979.365:23:43:17", "1979.365:23:51:39",
       "1980.001:00:00:00"},
  };
  for (const span& c : cases) {
    SCOPED_TRACE(c.what);
    recording_source source;
    // With the kink at the midpoint, one polynomial over the whole span fails, while each half is
    // smooth and fits. The result is exactly one split.
    source.truth = kinked_truth(c.mid);
    char target[] = "MIDPOINT";
    cheby_node* list = nullptr;
    ASSERT_EQ(source.fit(target, c.start, c.end, 5, 15, 1.0 * kArcsec, 60, 1, &list), CHEBY_OK);
    const auto nodes = nodes_of(list);
    ASSERT_EQ(nodes.size(), 2u);
    // Last piece first.
    EXPECT_EQ(nodes[1]->start_time, c.start);
    EXPECT_EQ(nodes[1]->end_time, c.mid);
    EXPECT_EQ(nodes[0]->start_time, c.mid);
    EXPECT_EQ(nodes[0]->end_time, c.end);
    // The six messages are: a failure line and its error line, then a fit line and an error line
    // for each half.
    ASSERT_EQ(source.messages.size(), 6u);
    EXPECT_EQ(source.messages[0], std::string("Failed to Fit ") + c.start_text + " - " + c.end_text);
    EXPECT_GT(error_line_arcsec(source.messages[1], c.start, c.end), 1.0) << source.messages[1];
    for (int half = 0; half < 2; ++half) {
      // nodes[1] is the first half in time, because the list runs last first.
      const cheby_node* n = nodes[1 - half];
      char fit_line[132];
      std::snprintf(fit_line, sizeof fit_line, "Fit %s - %s with Degree %d Chebychev Polynomial",
                    half == 0 ? c.start_text : c.mid_text, half == 0 ? c.mid_text : c.end_text,
                    n->degree);
      EXPECT_EQ(source.messages[2 + 2 * half], fit_line);
      const std::string& error_line = source.messages[3 + 2 * half];
      const double arcsec = error_line_arcsec(error_line, n->start_time, n->end_time);
      EXPECT_GE(arcsec, 0.0) << error_line;
      EXPECT_LE(arcsec, 1.0 + 1e-6) << error_line;
    }
    EXPECT_EQ(source.progress_times, (std::vector<int>{c.mid, c.end}));
  }
}

TEST(FitDriver, EqualDegreeBoundsTryNoDegreeAndFail) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "NODEGREE";
  cheby_node* list = nullptr;
  // With min_deg equal to max_deg, no degree is below max_deg and at least min_deg, so every
  // interval fails.
  EXPECT_EQ(source.fit(target, 0, 100, 10, 10, 1.0 * kArcsec, 60, 1, &list), CHEBY_FIT_ERROR);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(entry_named(target), nullptr);
  ASSERT_GE(source.messages.size(), 2u);
  EXPECT_EQ(source.messages[0], "Failed to Fit 1980.001:00:00:00 - 1980.001:00:01:40");
  EXPECT_EQ(source.messages[1], error_line_for(5000.0, "1980.001:00:00:00.000"));
  // Only failures are reported: every even-indexed message is a "Failed to Fit" line, each
  // followed by its error line.
  for (size_t i = 0; i < source.messages.size(); i += 2) {
    EXPECT_EQ(source.messages[i].rfind("Failed to Fit ", 0), 0u) << source.messages[i];
  }
  // No piece was fitted, so nothing was reported as progress.
  EXPECT_TRUE(source.progress_times.empty());
}

TEST(FitDriver, HighestDegreeIsOneBelowMaxDeg) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "DEG24";
  cheby_node* list = nullptr;
  // With bounds 24 and 25, only degree 24 can be tried, so every node must use it.
  ASSERT_EQ(source.fit(target, 0, 3000, 24, 25, 0.001 * kArcsec, 60, 0, &list), CHEBY_OK);
  for (cheby_node* n : nodes_of(list)) EXPECT_EQ(n->degree, 24);
}

TEST(FitDriver, ShortestTriableIntervalIsMaxDegSeconds) {
  struct span {
    const char* what;
    int length;
    cheby_error result;
    bool sampled;
  };
  // An interval of max_deg seconds is still tried. One second shorter is refused before any state
  // is asked for.
  const span cases[] = {{"max_deg seconds", 10, CHEBY_OK, true},
                        {"one second shorter", 9, CHEBY_FIT_ERROR, false}};
  for (const span& c : cases) {
    SCOPED_TRACE(c.what);
    recording_source source;
    source.truth = orbit_truth(kepler_orbit());
    char target[] = "SHORTEST";
    EXPECT_EQ(source.fit(target, 0, c.length, 5, 10, 1.0 * kArcsec, 60, 0, nullptr), c.result);
    EXPECT_EQ(!source.asked.empty(), c.sampled);
  }
}

TEST(FitSampling, SamplesEveryStepThenTheEnd) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "SAMPLES";
  ASSERT_EQ(source.fit(target, 0, 600, 5, 10, 10.0 * kArcsec, 60, 0, nullptr), CHEBY_OK);
  // The expected order is start, end, then interior times at each step, which for 60 s steps is 0,
  // 600, 60, 120, ... 540.
  std::vector<double> expected = {0.0, 600.0};
  for (int t = 60; t < 600; t += 60) expected.push_back(t);
  EXPECT_EQ(source.asked, expected);
  // The two end samples carry velocity, while interior samples ask only for position.
  EXPECT_EQ(source.asked_pv[0], CHEBY_POS_VEL);
  EXPECT_EQ(source.asked_pv[1], CHEBY_POS_VEL);
  EXPECT_EQ(source.asked_pv[2], CHEBY_POS);
}

TEST(FitSampling, FewerStepsThanMaxDegSampleEverySecond) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "EVERYSEC";
  // 100 s at a 60 s step gives one step, fewer than max_deg 10, so sampling drops to 1 s: the two
  // ends plus 99 interior times make 101.
  ASSERT_EQ(source.fit(target, 0, 100, 5, 10, 10.0 * kArcsec, 60, 0, nullptr), CHEBY_OK);
  ASSERT_EQ(source.asked.size(), 101u);
  // Offset by one because indices 0 and 1 hold the two ends.
  for (int t = 1; t < 100; ++t) EXPECT_EQ(source.asked[t + 1], t);
}

TEST(FitSampling, TooManySamplesBisectBeforeAnyInteriorSample) {
  struct span {
    const char* what;
    int length;
    int degree;
  };
  // (length / 60 + 1) samples: 2001 is one too many, 2000 fit.
  const span cases[] = {{"2001 samples", 2000 * 60, -1}, {"2000 samples", 1999 * 60, 0}};
  for (const span& c : cases) {
    SCOPED_TRACE(c.what);
    recording_source source;
    // The extra 0.5 keeps the kink off the 60 s grid.
    source.truth = kinked_truth(c.length / 2 + 0.5);
    int degree = 99;
    double coef[3][26];
    double error = 0.0, when = 0.0;
    // Calls calc directly with degrees 5 to 6 and a 1e-12 tolerance, so the 2000-sample interval
    // is sampled but no degree can meet the tolerance.
    ASSERT_EQ(source.calc(0, c.length, 19.0, 5, 6, 1e-12, 60, 1, &degree, coef, &error, &when),
              CHEBY_OK);
    // The test expects degree -1 when calc bisects for sample count, and 0 when it sampled but
    // found no degree.
    EXPECT_EQ(degree, c.degree);
    if (c.degree < 0) {
      // Only the two end samples are taken before the sample count forces a bisection.
      EXPECT_EQ(source.asked.size(), 2u);
      EXPECT_EQ(error, 5000.0);
    } else {
      EXPECT_EQ(source.asked.size(), 2000u);
    }
  }
}

TEST(FitSampling, BisectionForSamplesIsReported) {
  recording_source source;
  kepler_orbit geo;
  geo.a = 42164.0;
  geo.e = 0.0;
  source.truth = orbit_truth(geo);
  char target[] = "BISECTED";
  // 130000 s at 60 s steps needs more than 2000 samples, so the first act is a bisection.
  ASSERT_EQ(source.fit(target, 0, 130000, 5, 25, 10.0 * kArcsec, 60, 1, nullptr), CHEBY_OK);
  ASSERT_FALSE(source.messages.empty());
  // 130000 s is one day plus 43600 s, which reads as 12:06:40 on day 1980.002.
  EXPECT_EQ(source.messages[0], "Interval 1980.001:00:00:00 - 1980.002:12:06:40 Bisected");
  // The rest reports the halves, piece by piece, as the nodes came out.
  const message_walk walk(source.messages, 10.0 * kArcsec, 0, 130000);
  EXPECT_EQ(walk.fault, "");
  // The pieces read from the messages must be exactly the registered pieces.
  EXPECT_TRUE(walk.pieces == pieces_of(entry_named(target)->head));
  EXPECT_GE(walk.pieces.size(), 2u);
}

TEST(FitSampling, FastScanReportsNoError) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  int degree = 0;
  double coef[3][26];
  double error = 0.0, when = 0.0;
  ASSERT_EQ(source.calc(0, 600, 19.0, 5, 15, 1.0 * kArcsec, 60, 0, &degree, coef, &error, &when),
            CHEBY_OK);
  EXPECT_GE(degree, 5);
  // A fast scan (last argument 0) reports -1 instead of measuring the error.
  EXPECT_EQ(error, -1.0);
  // A full scan of the same interval measures the error within the tolerance.
  ASSERT_EQ(source.calc(0, 600, 19.0, 5, 15, 1.0 * kArcsec, 60, 1, &degree, coef, &error, &when),
            CHEBY_OK);
  EXPECT_GE(error, 0.0);
  EXPECT_LE(error, 1.0 * kArcsec);
}

// ---- Registration ---------------------------------------------------------

TEST(FitRegistry, SecondFitReplacesFirstAndFailedFitKeepsIt) {
  char target[] = "REFIT";
  recording_source first;
  first.truth = orbit_truth(kepler_orbit());
  cheby_node* first_list = nullptr;
  ASSERT_EQ(first.fit(target, 0, 600, 5, 15, 1.0 * kArcsec, 60, 0, &first_list), CHEBY_OK);
  cheby_list* entry = entry_named(target);
  ASSERT_NE(entry, nullptr);

  recording_source second;
  kepler_orbit other;
  other.raan = 2.0;
  second.truth = orbit_truth(other);
  cheby_node* second_list = nullptr;
  ASSERT_EQ(second.fit(target, 0, 600, 5, 15, 1.0 * kArcsec, 60, 0, &second_list), CHEBY_OK);
  // A refit of the same name must reuse the existing registry entry and its address, not add
  // another.
  EXPECT_EQ(entry_named(target), entry);
  EXPECT_EQ(entries_named(target), 1);
  EXPECT_EQ(entry->head, second_list);
  double state[6], truth[6];
  ASSERT_EQ(second.eval(target, CHEBY_POS, 300.0, state), CHEBY_OK);
  other.state(300.0, truth);
  EXPECT_LT(angle_between(state, truth), 2.0 * kArcsec);

  recording_source failing;
  failing.truth = orbit_truth(kepler_orbit());
  // The end sample at 600 fails, so the fit stops with CHEBY_NO_DATA.
  failing.fails_at = [](double t) { return t > 400.0; };
  cheby_node* untouched = reinterpret_cast<cheby_node*>(0x1);
  EXPECT_EQ(failing.fit(target, 0, 600, 5, 15, 1.0 * kArcsec, 60, 0, &untouched), CHEBY_NO_DATA);
  EXPECT_EQ(untouched, reinterpret_cast<cheby_node*>(0x1));
  // The failed fit must leave the registered list, and its values, untouched.
  EXPECT_EQ(entry->head, second_list);
  ASSERT_EQ(second.eval(target, CHEBY_POS, 300.0, state), CHEBY_OK);
  EXPECT_LT(angle_between(state, truth), 2.0 * kArcsec);
}

TEST(FitRegistry, KernelFailureFailsTheFit) {
  // Interior samples delivered far outside the sampled interval are refused
  // by the kernel.
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  // With a 30 s step, interior samples at 30, 90, ... are moved 1e6 s away, while the ends 0 and
  // 600 stay put. The kernel is then expected to reject the fit.
  source.deliver = [](double t) { return std::fmod(t, 60.0) == 30.0 ? t + 1.0e6 : t; };
  char target[] = "KERNELFAIL";
  EXPECT_EQ(source.fit(target, 0, 600, 5, 15, 1.0 * kArcsec, 30, 0, nullptr), CHEBY_FIT_ERROR);
  EXPECT_EQ(entry_named(target), nullptr);
}

// ---- Moved end times ------------------------------------------------------

TEST(FitReexpansion, SourceOnAGridIsWidenedAndReexpressed) {
  // The source answers at the nearest multiple of 7 s.
  recording_source source;
  const kepler_orbit orbit;
  source.truth = orbit_truth(orbit);
  // For example, 100 / 7 rounds to 14, giving 98, and 1300 / 7 rounds to 186, giving 1302.
  source.deliver = [](double t) { return 7.0 * std::round(t / 7.0); };
  char target[] = "GRID";
  cheby_node* list = nullptr;
  ASSERT_EQ(source.fit(target, 100, 1300, 5, 20, 0.01 * kArcsec, 60, 0, &list), CHEBY_OK);
  // 100 is delivered as 98 and 1300 as 1302: both already outside, so the
  // first node is fitted on [98, 1302] with no widening call in between.
  EXPECT_EQ(source.asked[0], 100.0);
  EXPECT_EQ(source.asked[1], 1300.0);
  const auto nodes = nodes_of(list);
  ASSERT_FALSE(nodes.empty());
  // The node list still reports the requested bounds, not the delivered 98 and 1302.
  EXPECT_EQ(nodes.back()->start_time, 100);
  EXPECT_EQ(nodes.front()->end_time, 1300);
  // The re-expressed series hold on the node's own interval, ends included.
  for (cheby_node* n : nodes) {
    for (int k = 0; k <= 20; ++k) {
      // 21 evenly spaced points, both ends included.
      const double t = n->start_time + (n->end_time - n->start_time) * k / 20.0;
      double p[3], s[6];
      node_position(n, t, p);
      orbit.state(t, s);
      EXPECT_LT(angle_between(p, s), 0.05 * kArcsec) << "node " << n->start_time << " t " << t;
    }
  }
}

TEST(FitReexpansion, EndsInsideTheIntervalAreWidenedByWholeSteps) {
  // Early times are delivered on a 50 s grid rounded up, so the start
  // moves inward and both ends must be pushed out by whole steps.
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  // For example, 1010 rounds up to 1050, which lies inside [1010, 2000]. 950 stays at 950. Times
  // from 1500 onward are unchanged, so the end 2000 does not move.
  source.deliver = [](double t) { return t < 1500.0 ? 50.0 * std::ceil(t / 50.0) : t; };
  // Start 1010 is delivered as 1050 (inside); 1010 - 60 = 950 as 950.
  int degree = 0;
  double coef[3][26];
  double error = 0.0, when = 0.0;
  ASSERT_EQ(source.calc(1010, 2000, 19.0, 5, 20, 0.01 * kArcsec, 60, 0, &degree, coef, &error,
                        &when),
            CHEBY_OK);
  ASSERT_GE(source.asked.size(), 4u);
  EXPECT_EQ(source.asked[0], 1010.0);
  EXPECT_EQ(source.asked[1], 2000.0);
  EXPECT_EQ(source.asked[2], 950.0);  // start - step
  EXPECT_EQ(source.asked[3], 2060.0);  // end + step: the end had not moved
  EXPECT_GT(degree, 0);
}

TEST(FitReexpansion, SourceThatNeverLeavesTheIntervalIsBounded) {
  // Every answer is clamped into [0, 994] and rounded to 7 s.
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  // The end 1000 always comes back as 994, inside the interval, so widening can never succeed.
  source.deliver = [](double t) { return std::min(994.0, std::max(0.0, 7.0 * std::round(t / 7.0))); };
  // Set to 5 so the test can see calc overwrite it with 0.
  int degree = 5;
  double coef[3][26];
  double error = 0.0, when = 0.0;
  EXPECT_EQ(source.calc(0, 1000, 19.0, 5, 20, 1.0 * kArcsec, 60, 0, &degree, coef, &error, &when),
            CHEBY_NO_DATA);
  EXPECT_EQ(degree, 0);
  // The two end samples plus exactly CHEBY_MAX_POINTS further requests before calc gives up.
  EXPECT_EQ(source.asked.size(), 2u + CHEBY_MAX_POINTS);
}

// ---- Accuracy against Keplerian ellipses ----------------------------------

TEST(FitAccuracy, KeplerianEllipsesStayWithinTheTolerance) {
  struct ellipse {
    const char* what;
    double a, e;
  };
  const ellipse cases[] = {{"circular LEO", 7000.0, 0.0},
                           {"e 0.1", 8000.0, 0.1},
                           {"e 0.5", 16000.0, 0.5},
                           {"e 0.74 Molniya", 26600.0, 0.74}};
  const double tolerance = 0.01 * kArcsec;
  const int step = 60;
  // A fixed seed makes the random probe times repeatable.
  std::mt19937 random(7);
  for (const ellipse& c : cases) {
    // Each orbit is fitted once with fast scans and once with full, verbose scans.
    for (int verbose : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (verbose ? " full scans" : " fast scans"));
      kepler_orbit orbit;
      orbit.a = c.a;
      orbit.e = c.e;
      orbit.epoch = 1000.0;
      recording_source source;
      source.truth = orbit_truth(orbit);
      char target[] = "KEPLER";
      const int start = 1000;
      // Fits one full orbital period from the epoch.
      const int end = start + static_cast<int>(orbit.period());
      cheby_node* list = nullptr;
      ASSERT_EQ(source.fit(target, start, end, 5, 25, tolerance, step, verbose, &list), CHEBY_OK);
      const auto nodes = nodes_of(list);
      if (verbose) {
        const message_walk walk(source.messages, tolerance, start, end);
        EXPECT_EQ(walk.fault, "");
        EXPECT_TRUE(walk.pieces == pieces_of(list)) << "the messages report other pieces";
      } else {
        // A non-verbose fit emits no messages at all.
        EXPECT_TRUE(source.messages.empty());
      }
      // Contiguous pieces covering the span, last first.
      EXPECT_EQ(nodes.front()->end_time, end);
      EXPECT_EQ(nodes.back()->start_time, start);
      for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->start_time, nodes[i + 1]->end_time);
      }
      // At the sample times of each piece: within the tolerance.
      double worst_sample = 0.0;
      for (cheby_node* n : nodes) {
        const int length = n->end_time - n->start_time;
        // Mirrors the sampling rule with max_deg 25: a piece shorter than 25 steps is sampled
        // every second.
        const int used = length / step < 25 ? 1 : step;
        // The loop stops before end_time, so it covers the piece's sample times except its end.
        for (int t = n->start_time; t < n->end_time; t += used) {
          double p[3], s[6];
          node_position(n, t, p);
          orbit.state(t, s);
          worst_sample = std::max(worst_sample, angle_between(p, s));
        }
      }
      // The small factor allows for rounding in the angle computation.
      EXPECT_LE(worst_sample, tolerance * 1.0001);
      // Anywhere in the span, through the registry: a small multiple.
      double worst = 0.0;
      std::uniform_real_distribution<double> when(start, end);
      for (int k = 0; k < 2000; ++k) {
        const double t = when(random);
        double state[6], s[6];
        ASSERT_EQ(source.eval(target, CHEBY_POS, t, state), CHEBY_OK);
        orbit.state(t, s);
        worst = std::max(worst, angle_between(state, s));
      }
      // Between sample times the error may exceed the tolerance, but must stay within three times
      // it.
      EXPECT_LE(worst, 3.0 * tolerance) << "nodes " << nodes.size();
    }
  }
}

// ---- Trimming ---------------------------------------------------------------

cheby_node* make_node(int start, int end, int degree, unsigned seed) {
  // Builds a node with seeded random coefficients scaled by 1 / (1 + k). Equal seeds give equal
  // nodes, which the value tests use to keep an untouched copy.
  cheby_node* n = new cheby_node();
  n->start_time = start;
  n->end_time = end;
  n->degree = degree;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= degree; ++k) n->coef[a][k] = value(random) / (1.0 + k);
  }
  n->next = nullptr;
  return n;
}

// Links nodes in the order given, with a different seed for each.
cheby_node* make_list(const std::vector<std::pair<int, int>>& spans, int degree = 8) {
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  unsigned seed = 1;
  for (const auto& s : spans) {
    *tail = make_node(s.first, s.second, degree, seed++);
    tail = &(*tail)->next;
  }
  return head;
}

std::vector<std::pair<int, int>> spans_of(cheby_node* list) {
  std::vector<std::pair<int, int>> out;
  for (cheby_node* n = list; n != nullptr; n = n->next) out.emplace_back(n->start_time, n->end_time);
  return out;
}

TEST(DeletePoly, WindowRules) {
  using spans = std::vector<std::pair<int, int>>;
  struct window_case {
    const char* what;
    spans before;
    int a, b;
    spans after;
  };
  // Each window is [a, b]. Nodes that merely touch the window are kept, while overlapping parts
  // are cut away. In the mixed case, [100, 200] is deleted, [200, 300] becomes [250, 300], and [0,
  // 100] becomes [0, 50].
  const window_case cases[] = {
      {"node equal to the window is deleted", {{0, 100}}, 0, 100, {}},
      {"start on the window start overlaps the end", {{0, 100}}, 0, 40, {{40, 100}}},
      {"end touching the window start is kept", {{0, 100}}, 100, 200, {{0, 100}}},
      {"start touching the window end is kept", {{100, 200}}, 0, 100, {{100, 200}}},
      {"overlap of the window start shortens the end", {{0, 100}}, 60, 200, {{0, 60}}},
      {"spanning node is split", {{0, 100}, {100, 200}}, 30, 60, {{0, 30}, {60, 100}, {100, 200}}},
      {"deleting the first node moves the head", {{0, 100}, {100, 200}}, -10, 100, {{100, 200}}},
      {"deleting every node empties the list", {{200, 300}, {0, 100}}, 0, 300, {}},
      {"window touching nothing", {{0, 100}}, 500, 600, {{0, 100}}},
      {"inverted window is refused", {{0, 100}}, 60, 30, {{0, 100}}},
      {"mixed list", {{200, 300}, {0, 100}, {100, 200}}, 50, 250, {{250, 300}, {0, 50}}},
  };
  mt_cheby store;
  for (const window_case& c : cases) {
    SCOPED_TRACE(c.what);
    cheby_node* list = make_list(c.before);
    store.delete_poly(c.a, c.b, &list);
    EXPECT_EQ(spans_of(list), c.after);
    // Trimmed and split nodes keep create_date 0.
    for (cheby_node* n = list; n != nullptr; n = n->next) EXPECT_EQ(n->create_date, 0);
    store.free(&list);
  }
}

TEST(DeletePoly, ShortenedAndSplitNodesKeepTheirValues) {
  struct window_case {
    const char* what;
    int a, b;
  };
  // On [0, 1000]: window 300 to 450 leaves [0, 300] and [450, 1000], window 700 to 2000 leaves [0,
  // 700], and window -50 to 222 leaves [222, 1000].
  const window_case cases[] = {{"split", 300, 450}, {"end shortened", 700, 2000},
                               {"start shortened", -50, 222}};
  mt_cheby store;
  // Degrees 1 to 25 run up to the last coefficient slot.
  for (int degree : {1, 8, 25}) {
    for (const window_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " degree " + std::to_string(degree));
      cheby_node* old = make_node(0, 1000, degree, 42);
      cheby_node* list = make_node(0, 1000, degree, 42);
      store.delete_poly(c.a, c.b, &list);
      int nodes = 0;
      for (cheby_node* n = list; n != nullptr; n = n->next, ++nodes) {
        EXPECT_EQ(n->degree, degree);
        for (int i = 0; i < 3; ++i) {
          for (int j = degree + 1; j < 26; ++j) EXPECT_EQ(n->coef[i][j], 0.0);
        }
        for (int k = 0; k <= 50; ++k) {
          const double t = n->start_time + (n->end_time - n->start_time) * k / 50.0;
          double before[3], after[3];
          node_position(old, t, before);
          node_position(n, t, after);
          // A shortened or split node must reproduce the original polynomial on its new interval
          // to within 1e-11.
          for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], before[i], 1e-11) << "t " << t;
        }
      }
      EXPECT_EQ(nodes, std::string(c.what) == "split" ? 2 : 1);
      store.free(&list);
      store.free(&old);
    }
  }
}

TEST(DeletePoly, SplitNodeIsFollowedByItsNewHalf) {
  mt_cheby store;
  cheby_node* list = make_list({{1000, 2000}, {0, 1000}});
  store.delete_poly(1200, 1300, &list);
  // The second part of the split node is linked directly after the first, ahead of the original
  // next node.
  EXPECT_EQ(spans_of(list), (std::vector<std::pair<int, int>>{{1000, 1200}, {1300, 2000}, {0, 1000}}));
  store.free(&list);
}

TEST(DeletePoly, DegreeZeroNodeKeepsItsConstant) {
  mt_cheby store;
  cheby_node* list = make_node(0, 100, 0, 3);
  const double constant = list->coef[1][0];
  store.delete_poly(50, 200, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->end_time, 50);
  // A degree-zero series is a constant, so trimming must leave its single coefficient exactly as
  // it was.
  EXPECT_EQ(list->coef[1][0], constant);
  store.free(&list);
}

TEST(DeletePoly, LookupCacheIsEmptied) {
  recording_source source;
  source.truth = orbit_truth(kepler_orbit());
  char target[] = "TRIMMED";
  ASSERT_EQ(source.fit(target, 0, 1200, 5, 15, 1.0 * kArcsec, 60, 0, nullptr), CHEBY_OK);
  double state[6];
  ASSERT_EQ(source.eval(target, CHEBY_POS, 600.0, state), CHEBY_OK);
  {
    // delete_poly is run on the registry's own list while holding the store's recursive mutex.
    std::lock_guard<std::recursive_mutex> lock(mt_cheby::store_mutex());
    source.delete_poly(0, 1200, &entry_named(target)->head);
  }
  // After the whole span is trimmed, eval must find no data, so no earlier lookup of this target
  // survives.
  EXPECT_EQ(source.eval(target, CHEBY_POS, 600.0, state), CHEBY_NO_DATA);
}

// ---- Dense solve ------------------------------------------------------------

TEST(SolveGauss, SingleEquation) {
  double a[26][26] = {{4.0}};
  double r[26] = {2.0};
  double x[26] = {};
  // The first argument is the highest index: 0 means a single equation, 4x = 2.
  mt_cheby::solve_gauss(0, a, r, x);
  EXPECT_EQ(x[0], 0.5);
}

TEST(SolveGauss, PivotIsChosenOnScaledValues) {
  // Raw partial pivoting would take row 0 (2 > 1) and lose x0 entirely in
  // rounding; relative to its scale row 1 is the better pivot.
  double a[26][26] = {};
  // Row 0's largest entry is 2e17, so its scaled pivot is 2 / 2e17 = 1e-17, while row 1's is 1 /
  // 1. The exact solution is x = (1, 1).
  a[0][0] = 2.0;
  a[0][1] = 2.0e17;
  a[1][0] = 1.0;
  a[1][1] = 1.0;
  double r[26] = {2.0 + 2.0e17, 2.0};
  double x[26] = {};
  mt_cheby::solve_gauss(1, a, r, x);
  EXPECT_NEAR(x[0], 1.0, 1e-12);
  EXPECT_NEAR(x[1], 1.0, 1e-12);
}

TEST(SolveGauss, LargestSystemAndNothingBeyondN) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  // x has a 27th slot used as a sentinel, to catch any write past index 25.
  double a[26][26], keep[26][26], r[26], x[27], truth[26];
  for (int i = 0; i < 26; ++i) {
    truth[i] = value(random);
    for (int j = 0; j < 26; ++j) keep[i][j] = a[i][j] = value(random) + (i == j ? 8.0 : 0.0);
  }
  for (int i = 0; i < 26; ++i) {
    r[i] = 0.0;
    // r is built from keep, an untouched copy, so the right-hand side matches truth however
    // solve_gauss uses a.
    for (int j = 0; j < 26; ++j) r[i] += keep[i][j] * truth[j];
  }
  x[26] = 123.0;
  // n = 25 means 26 equations, the full size of the arrays.
  mt_cheby::solve_gauss(25, a, r, x);
  for (int i = 0; i < 26; ++i) EXPECT_NEAR(x[i], truth[i], 1e-13) << i;
  EXPECT_EQ(x[26], 123.0);
}

}  // namespace
