// The ORB settings of the position server, and the text an operator's
// settings are looked for in.
#include "server/orb_settings.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "server/cheby_i.h"

namespace {

// ORB settings for a long-running server that serves tiny requests. Each
// applies unless the operator sets it on the command line, in the
// environment (ORBname) or in omniORB's configuration file.
const char* const kServerDefaults[][2] = {
    // One thread per connection up to 64 connections, then a pool of at
    // most 16 dispatch threads.
    {"threadPerConnectionUpperLimit", "64"},
    {"threadPerConnectionLowerLimit", "48"},
    {"maxServerThreadPoolSize", "16"},
    {"maxServerThreadPerConnection", "1"},
    // A bound on the network transfers of a call being served. In omniORB
    // 4.2 it does not end a connection whose request stops arriving
    // halfway; the idle scan below does that.
    {"serverCallTimeOutPeriod", "5000"},
    // A connection on which nothing arrives for 30 s is closed (checked
    // every scanGranularity, 5 s): clients that connect and stay silent,
    // and clients that stall inside a request or its header, lose their
    // connection after 30 to 35 s instead of holding a thread and a socket
    // for the default 180 s. omniORB clients reconnect on their next call.
    {"inConScanPeriod", "30"},
    // Room for the largest legal messages and no more: kMaxMessageBytes.
    {"giopMaxMsgSize", nullptr},
};

}  // namespace

// The largest legal reply: a ComputeStates answer of kMaxStatesPerCall
// states of 48 bytes and as many booleans, with 4 KiB for the GIOP header,
// the reply header, sequence lengths and padding. The largest request (as
// many times of 8 bytes, with the object key, operation name and service
// contexts in its header) is smaller. Anything larger is refused by the ORB
// before any servant sees it.
const unsigned long kMaxMessageBytes =
    kMaxStatesPerCall * (sizeof(Chebychev::position) + sizeof(CORBA::Boolean)) + 4096;

namespace {

// The text of omniORB's configuration file, as the ORB will choose it:
// -ORBconfigFile, else OMNIORB_CONFIG, else the built-in default.
std::string orb_config_text(int argc, char** argv) {
  std::string path = "/etc/omniORB.cfg";
  if (const char* env = std::getenv("OMNIORB_CONFIG")) path = env;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-ORBconfigFile") == 0) path = argv[i + 1];
  }
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the operator sets name: "-ORBname" on the command line, ORBname
// in the environment, or a "name =" line of the configuration file.
bool operator_sets(const char* name, int argc, char** argv, const std::string& config) {
  std::string option = std::string("-ORB") + name;
  for (int i = 1; i < argc; ++i) {
    if (option == argv[i]) return true;
  }
  if (std::getenv((std::string("ORB") + name).c_str()) != nullptr) return true;
  std::istringstream lines(config);
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    size_t stop = line.find_first_of(" \t=", first);
    if (line.compare(first, stop - first, name) == 0 && stop != std::string::npos) return true;
  }
  return false;
}

}  // namespace

server_orb_options::server_orb_options(int argc, char** argv)
    : max_message_(std::to_string(kMaxMessageBytes)) {
  std::string config = orb_config_text(argc, argv);
  for (const auto& setting : kServerDefaults) {
    if (!operator_sets(setting[0], argc, argv, config)) {
      options_.push_back(setting[0]);
      options_.push_back(setting[1] != nullptr ? setting[1] : max_message_.c_str());
    }
  }
  options_.push_back(nullptr);
  options_.push_back(nullptr);
}
