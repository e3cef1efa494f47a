// cheby-client: asks a running cheby-server for a target's positions and
// velocities.
//
//   cheby-client [ORB options] SERVER TARGET SOURCE [--span] [--velocity]
//                [--from T --to T --step S] [TIME...]
//   cheby-client --help | --version
//
// SERVER is a file holding the factory's reference (the server's IOR file),
// or the reference itself as any URI the ORB resolves: IOR:..., corbaloc:...
// or corbaname:... Creates the target object through that factory, then
// prints the coverage (--span) and one CSV row "time,x,y,z" per requested
// time, with ",vx,vy,vz" (per second) added by --velocity. Times go to the
// server in batches of up to 10,000 per request.
//
// A time is a time string YYYY.DDD:HH:MM:SS.mmm, possibly partial (four
// digits alone or followed by '.': 1998, 1998.045, 2024.032:12), as
// cheby-time reads it; "s:N" or any other number is N seconds from 1980.
//
// Exit status: 0 success; 1 usage error, or SERVER names no readable file
// holding a reference; 2 the target could not be loaded (StatusOK false);
// 3 some times had no position (each reported on standard error); 4 the
// server could not be reached or failed the request.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cheby.hh"
#include "cheby_version.h"
#include "time/time_pkg.h"
#include "tools/time_arg.h"

namespace {

// Largest number of times one command may ask for.
const long kMaxTimes = 1000000;
// Times per ComputeStates request: the most the server takes in one call.
const size_t kBatch = 10000;

const char kUsage[] =
    "usage: cheby-client [ORB options] SERVER TARGET SOURCE [--span] [--velocity]\n"
    "                    [--from T --to T --step S] [TIME...]\n"
    "       cheby-client --help | --version\n"
    "  SERVER: the server's IOR file, or a reference (IOR:, corbaloc:, corbaname:)\n"
    "  TIME: a time string YYYY.DDD:HH:MM:SS.mmm, possibly partial (1998,\n"
    "        1998.045), or seconds from 1980 (s:N, or any other number)\n"
    "  --span      print the covered span first\n"
    "  --velocity  add the columns vx,vy,vz (per second)\n"
    "Prints CSV rows time,x,y,z[,vx,vy,vz].\n";

int usage_error() {
  std::fputs(kUsage, stderr);
  return 1;
}

// Reads a time argument into *secs. Returns false when it is none.
bool parse_time(const char* arg, double* secs) {
  if (std::strncmp(arg, "s:", 2) == 0) return cheby_tools::read_number(arg + 2, secs);
  if (cheby_tools::looks_like_time_string(arg)) return time_str_2_dbl(arg, secs) == 0;
  return cheby_tools::read_number(arg, secs);
}

bool parse_step(const char* arg, double* step) {
  double value = 0;
  if (!cheby_tools::read_number(arg, &value) || !(value > 0)) return false;
  *step = value;
  return true;
}

// A reference the ORB reads itself rather than a file name.
bool is_reference(const std::string& text) {
  for (const char* scheme : {"IOR:", "corbaloc:", "corbaname:"}) {
    if (text.compare(0, std::strlen(scheme), scheme) == 0) return true;
  }
  return false;
}

// The reference SERVER stands for: the argument itself, or the first line
// of the file it names, surrounding blanks removed. False, with one line on
// standard error, when the file cannot be read or holds no reference.
bool reference_of(const char* server, std::string* reference) {
  if (is_reference(server)) {
    *reference = server;
    return true;
  }
  std::ifstream in(server);
  if (!in) {
    std::fprintf(stderr, "cheby-client: cannot read %s\n", server);
    return false;
  }
  std::string line;
  std::getline(in, line);
  size_t first = line.find_first_not_of(" \t\r");
  size_t last = line.find_last_not_of(" \t\r");
  if (first != std::string::npos) line = line.substr(first, last - first + 1);
  if (first == std::string::npos || !is_reference(line)) {
    std::fprintf(stderr, "cheby-client: %s holds no object reference (IOR:, corbaloc:, corbaname:)\n",
                 server);
    return false;
  }
  *reference = line;
  return true;
}

void print_state(double t, const double* p, bool velocity) {
  std::printf("%.3f,%.15g,%.15g,%.15g", t, p[0], p[1], p[2]);
  if (velocity) std::printf(",%.15g,%.15g,%.15g", p[3], p[4], p[5]);
  std::printf("\n");
}

// Prints one row per time that has a state and one line on standard error
// per time that has none. Returns 0, or 3 when some time had none.
int print_states(Chebychev::MTCheby_ptr cheby, const char* target, std::vector<double>& times,
                 bool velocity) {
  int status = 0;
  Chebychev::MTChebyStates_var states = Chebychev::MTChebyStates::_narrow(cheby);
  if (CORBA::is_nil(states.in())) {
    // A server older than ComputeStates: positions one call each.
    if (velocity) {
      std::fprintf(stderr, "cheby-client: this server gives no velocities\n");
      return 4;
    }
    for (double t : times) {
      CORBA::Boolean good = false;
      Chebychev::position_var p = cheby->ComputePosition(t, good);
      if (good) print_state(t, p.in(), false);
      if (!good) std::fprintf(stderr, "cheby-client: no position of %s at %.3f\n", target, t);
      if (!good) status = 3;
    }
    return status;
  }
  for (size_t first = 0; first < times.size(); first += kBatch) {
    CORBA::ULong n = static_cast<CORBA::ULong>(std::min(kBatch, times.size() - first));
    Chebychev::TimeList batch(n, n, &times[first], false);  // borrows the vector's storage
    Chebychev::OkList_var ok;
    Chebychev::StateList_var answer = states->ComputeStates(batch, velocity, ok.out());
    if (answer->length() != n || ok->length() != n) {
      std::fprintf(stderr, "cheby-client: the server answered %lu states for %lu times\n",
                   static_cast<unsigned long>(answer->length()), static_cast<unsigned long>(n));
      return 4;
    }
    for (CORBA::ULong i = 0; i < n; ++i) {
      double t = times[first + i];
      if (ok[i]) {
        print_state(t, answer[i], velocity);
      } else {
        std::fprintf(stderr, "cheby-client: no position of %s at %.3f\n", target, t);
        status = 3;
      }
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("cheby-client %s\n", CHEBY_VERSION);
      return 0;
    }
  }
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4");
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "cheby-client: cannot initialise the ORB: %s\n", e._name());
    return 4;
  }
  if (argc < 4) return usage_error();
  const char* server = argv[1];
  const char* target = argv[2];
  const char* source = argv[3];

  bool span = false;
  bool velocity = false;
  bool have_from = false, have_to = false, have_step = false;
  double from = 0, to = 0, step = 0;
  std::vector<double> times;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    bool needs_value = arg == "--from" || arg == "--to" || arg == "--step";
    if (needs_value && i + 1 >= argc) {
      std::fprintf(stderr, "cheby-client: %s needs a value\n", arg.c_str());
      return 1;
    }
    if (arg == "--span") {
      span = true;
    } else if (arg == "--velocity") {
      velocity = true;
    } else if (arg == "--from" || arg == "--to") {
      double* value = arg == "--from" ? &from : &to;
      bool* have = arg == "--from" ? &have_from : &have_to;
      *have = parse_time(argv[++i], value);
      if (!*have) std::fprintf(stderr, "cheby-client: bad time '%s'\n", argv[i]);
      if (!*have) return 1;
    } else if (arg == "--step") {
      have_step = parse_step(argv[++i], &step);
      if (!have_step) std::fprintf(stderr, "cheby-client: bad step '%s'\n", argv[i]);
      if (!have_step) return 1;
    } else {
      double t = 0;
      if (parse_time(argv[i], &t)) {
        times.push_back(t);
        continue;
      }
      if (arg[0] == '-') {
        std::fprintf(stderr, "cheby-client: unknown option '%s'\n", argv[i]);
      } else {
        std::fprintf(stderr, "cheby-client: bad time '%s'\n", argv[i]);
      }
      return usage_error();
    }
  }
  if (have_from || have_to || have_step) {
    if (!(have_from && have_to && have_step) || to < from) {
      std::fprintf(stderr, "cheby-client: --from, --to and --step go together, with --from <= --to\n");
      return 1;
    }
    double count = std::floor((to - from) / step) + 1;
    if (count + times.size() > kMaxTimes) {
      std::fprintf(stderr, "cheby-client: more than %ld times requested\n", kMaxTimes);
      return 1;
    }
    for (long k = 0; k < static_cast<long>(count); ++k) times.push_back(from + k * step);
  }

  std::string reference;
  if (!reference_of(server, &reference)) return 1;

  int status = 0;
  try {
    CORBA::Object_var obj;
    try {
      obj = orb->string_to_object(reference.c_str());
    } catch (const CORBA::BAD_PARAM&) {
      std::fprintf(stderr, "cheby-client: %s holds no valid object reference\n", server);
      return 1;
    }
    Chebychev::TargetFactory_var factory = Chebychev::TargetFactory::_narrow(obj.in());
    if (CORBA::is_nil(factory.in())) {
      std::fprintf(stderr, "cheby-client: %s does not refer to a target factory\n", server);
      return 1;
    }
    CORBA::Boolean ok = false;
    Chebychev::MTCheby_var cheby = factory->CreateCheby(target, source, ok);
    if (!ok || !cheby->StatusOK()) {
      std::fprintf(stderr,
                   "cheby-client: the server could not load target %s from %s "
                   "(missing or unreadable source, or a name too long)\n",
                   target, source);
      orb->destroy();
      return 2;
    }
    if (span) {
      CORBA::Long start = cheby->StartTime();
      CORBA::Long end = cheby->EndTime();
      double s = start, e = end;
      char start_str[TIME_STR_SIZE], end_str[TIME_STR_SIZE];
      time_dbl_2_str(&s, start_str);
      time_dbl_2_str(&e, end_str);
      std::printf("span,%ld,%ld,%s,%s\n", static_cast<long>(start), static_cast<long>(end),
                  start_str, end_str);
    }
    if (!times.empty()) std::printf(velocity ? "time,x,y,z,vx,vy,vz\n" : "time,x,y,z\n");
    status = print_states(cheby.in(), target, times, velocity);
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "cheby-client: the server could not be reached or failed: %s\n",
                 e._name());
    return 4;
  }
  return status;
}
