// cheby-client: asks a running cheby-server for a target's positions.
//
//   cheby-client [ORB options] IORFILE TARGET SOURCE [--span]
//                [--from T --to T --step S] [TIME...]
//
// Creates the target object through the factory whose reference IORFILE
// holds, then prints the coverage (--span) and one CSV row "time,x,y,z" per
// requested time. A time is seconds from 1980, or a time string
// YYYY.DDD:HH:MM:SS.mmm (recognised by its ':'; partial strings such as
// "2024.032:12" are completed with zeros).
//
// Exit status: 0 success; 1 usage error or unreadable IOR file; 2 the target
// could not be loaded (StatusOK false); 3 some times had no position (each
// reported on standard error); 4 the server could not be reached.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cheby.hh"
#include "time/time_pkg.h"

namespace {

// Largest number of times one command may ask for.
const long kMaxTimes = 1000000;

void usage() {
  std::fprintf(stderr,
               "usage: cheby-client [ORB options] IORFILE TARGET SOURCE [--span]\n"
               "                    [--from T --to T --step S] [TIME...]\n"
               "  TIME: seconds from 1980, or a time string YYYY.DDD:HH:MM:SS.mmm\n");
}

// Reads a time argument into *secs. Returns false when it is neither.
bool parse_time(const char* arg, double* secs) {
  if (std::strchr(arg, ':') != nullptr) return time_str_2_dbl(arg, secs) == 0;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(arg, &end);
  if (end == arg || *end != '\0' || errno != 0 || !std::isfinite(value)) return false;
  *secs = value;
  return true;
}

bool parse_step(const char* arg, double* step) {
  char* end = nullptr;
  double value = std::strtod(arg, &end);
  if (end == arg || *end != '\0' || !(value > 0) || !std::isfinite(value)) return false;
  *step = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4");
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "cheby-client: cannot initialise the ORB: %s\n", e._name());
    return 4;
  }
  if (argc < 4) {
    usage();
    return 1;
  }
  const char* ior_file = argv[1];
  const char* target = argv[2];
  const char* source = argv[3];

  bool span = false;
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
    } else if (arg == "--from") {
      have_from = parse_time(argv[++i], &from);
      if (!have_from) std::fprintf(stderr, "cheby-client: bad time '%s'\n", argv[i]);
      if (!have_from) return 1;
    } else if (arg == "--to") {
      have_to = parse_time(argv[++i], &to);
      if (!have_to) std::fprintf(stderr, "cheby-client: bad time '%s'\n", argv[i]);
      if (!have_to) return 1;
    } else if (arg == "--step") {
      have_step = parse_step(argv[++i], &step);
      if (!have_step) std::fprintf(stderr, "cheby-client: bad step '%s'\n", argv[i]);
      if (!have_step) return 1;
    } else {
      double t = 0;
      if (!parse_time(argv[i], &t)) {
        std::fprintf(stderr, "cheby-client: bad time '%s'\n", argv[i]);
        usage();
        return 1;
      }
      times.push_back(t);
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

  std::ifstream in(ior_file);
  std::string ior;
  if (!in || !std::getline(in, ior) || ior.empty()) {
    std::fprintf(stderr, "cheby-client: cannot read an IOR from %s\n", ior_file);
    return 1;
  }

  int status = 0;
  try {
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    Chebychev::TargetFactory_var factory = Chebychev::TargetFactory::_narrow(obj.in());
    if (CORBA::is_nil(factory.in())) {
      std::fprintf(stderr, "cheby-client: %s does not hold a target factory\n", ior_file);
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
    if (!times.empty()) std::printf("time,x,y,z\n");
    for (double t : times) {
      CORBA::Boolean good = false;
      Chebychev::position_var p = cheby->ComputePosition(t, good);
      if (!good) {
        std::fprintf(stderr, "cheby-client: no position of %s at %.3f\n", target, t);
        status = 3;
        continue;
      }
      std::printf("%.3f,%.15g,%.15g,%.15g\n", t, p[0], p[1], p[2]);
    }
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "cheby-client: request failed: %s\n", e._name());
    return 4;
  }
  return status;
}
