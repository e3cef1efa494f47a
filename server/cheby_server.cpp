// cheby-server [ORB options] FACTORY IORFILE
//
// Publishes one TargetFactory object, writes its stringified reference to
// IORFILE and serves requests until SIGTERM or SIGINT, which shut the ORB
// down and end the process with status 0.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/cheby_i.h"
#include "server/gatekeeper.h"

namespace {

// ORB settings for a long-running server that serves tiny requests. Each
// applies unless the operator sets it on the command line, in the
// environment (ORBname) or in omniORB's configuration file.
const char* const kServerDefaults[][2] = {
    // One thread per connection up to 64 connections, then a pool of at
    // most 16 dispatch threads: the servants run one at a time anyway.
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
    // The largest message here is a CreateCheby of about 700 bytes.
    {"giopMaxMsgSize", "8192"},
};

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

// Writes ior and a newline to a temporary file beside file_name and renames
// it into place, so that a reader sees the old file or the whole new one.
// The file gets the default permissions (0666 less the umask).
bool write_ior_file(const std::string& file_name, const char* ior, mode_t umask_value) {
  std::vector<char> temp(file_name.begin(), file_name.end());
  static const char kSuffix[] = ".tmp.XXXXXX";
  temp.insert(temp.end(), kSuffix, kSuffix + sizeof(kSuffix));
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool written = fchmod(fd, 0666 & ~umask_value) == 0;
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    close(fd);
    unlink(temp.data());
    return false;
  }
  written = written && std::fprintf(out, "%s\n", ior) > 0;
  written = std::fflush(out) == 0 && written;
  written = fsync(fileno(out)) == 0 && written;
  written = std::fclose(out) == 0 && written;
  if (!written || std::rename(temp.data(), file_name.c_str()) != 0) {
    unlink(temp.data());
    return false;
  }
  return true;
}

std::atomic<bool> stopping{false};

// Waits for SIGTERM or SIGINT (blocked in every thread) and shuts the ORB
// down from here: a signal handler may not call into the ORB.
void wait_for_stop(CORBA::ORB_ptr orb, sigset_t signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  stopping = true;
  orb->shutdown(true);
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "cheby server invoked with: \n");
  for (int i = 0; i < argc; ++i) std::fprintf(stderr, "%s ", argv[i]);
  std::fprintf(stderr, "\n");

  // Everything below that reads process-wide settings runs while the
  // process has a single thread.
  mode_t umask_value = umask(0);
  umask(umask_value);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by ORB threads
  signal(SIGPIPE, SIG_IGN);
  prepare_database_selection();
  gatekeeper_configure();

  std::string config = orb_config_text(argc, argv);
  std::vector<const char*> options;
  for (const auto& setting : kServerDefaults) {
    if (!operator_sets(setting[0], argc, argv, config)) {
      options.push_back(setting[0]);
      options.push_back(setting[1]);
    }
  }
  options.push_back(nullptr);
  options.push_back(nullptr);

  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4",
                          reinterpret_cast<const char* (*)[2]>(options.data()));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "cheby-server: cannot initialise the ORB: %s\n", e._name());
    return 1;
  }
  gatekeeper_install();

  if (argc < 3) {
    std::fprintf(stderr, "Error, Illegal usage. \n");
    std::fprintf(stderr, "A factory name and IOR file name are required\n");
    return 1;
  }
  const std::string factory_name = argv[1];  // the factory's object id
  const std::string ior_file = argv[2];

  std::thread stopper;
  try {
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var manager = root->the_POAManager();

    // The factory lives in a persistent POA under its own name, so that
    // with a fixed endpoint its reference survives restarts.
    CORBA::PolicyList policies;
    policies.length(2);
    policies[0] = root->create_lifespan_policy(PortableServer::PERSISTENT);
    policies[1] = root->create_id_assignment_policy(PortableServer::USER_ID);
    PortableServer::POA_var factory_poa =
        root->create_POA("TargetFactory", manager.in(), policies);
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();

    PortableServer::Servant_var<TargetFactory_i> factory(new TargetFactory_i(root.in()));
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(factory_name.c_str());
    factory_poa->activate_object_with_id(id.in(), factory.in());
    manager->activate();

    CORBA::Object_var ref = factory_poa->id_to_reference(id.in());
    CORBA::String_var ior = orb->object_to_string(ref.in());
    if (!write_ior_file(ior_file, ior.in(), umask_value)) {
      std::fprintf(stderr, "cannot open %s for output\n", ior_file.c_str());
      orb->destroy();
      return 1;
    }
    std::fprintf(stderr, "Exporting IOR to %s\n", ior_file.c_str());

    stopper = std::thread(wait_for_stop, orb.in(), stop_signals);
    orb->run();
    if (stopping) {
      stopper.join();
    } else {
      stopper.detach();
    }
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "cheby-server: %s\n", e._name());
    return 1;
  }
  return 0;
}
