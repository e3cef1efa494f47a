// cheby-server [ORB options] FACTORY IORFILE
//
// Publishes one TargetFactory object, writes its stringified reference to
// IORFILE and serves requests until SIGTERM or SIGINT, which shut the ORB
// down and end the process with status 0.
#include <errno.h>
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

#include "cheby_version.h"
#include "server/cheby_i.h"
#include "server/gatekeeper.h"

namespace {

const char kUsage[] =
    "usage: cheby-server [ORB options] FACTORY IORFILE\n"
    "       cheby-server --help | --version\n"
    "\n"
    "Publishes one Chebychev::TargetFactory named FACTORY, writes its stringified\n"
    "reference and a newline to IORFILE (a FIFO or character device is written in\n"
    "place; a file, or the file a symbolic link points to, is replaced whole) and\n"
    "serves position requests until SIGTERM or SIGINT, then exits with status 0.\n"
    "ORB options are omniORB's -ORBname value pairs, e.g. -ORBendPoint giop:tcp:HOST:PORT.\n"
    "CHEBY_HOSTS_ALLOW and CHEBY_HOSTS_DENY name the host access tables to use.\n";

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

std::atomic<bool> stopping{false};

bool write_line(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes line to a FIFO or character device in place. A FIFO is opened
// only once a reader has it open, so the line is not lost; until then the
// ORB already serves, and a stop signal ends the wait.
bool write_in_place(const std::string& file_name, const std::string& line, bool fifo) {
  int fd = -1;
  if (fifo) {
    while (fd < 0 && !stopping) {
      fd = open(file_name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno != ENXIO && errno != EINTR) return false;
      if (fd < 0) usleep(50 * 1000);
    }
    if (fd < 0) return true;  // stopped before any reader came
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    fd = open(file_name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  bool written = write_line(fd, line);
  return close(fd) == 0 && written;
}

// The path that a chain of symbolic links starting at file_name ends in,
// whether or not a file exists there (at most 40 links, as the kernel
// allows).
std::string final_path(std::string path) {
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
    if (n < 0) return path;
    std::string next(target.data(), static_cast<size_t>(n));
    if (next.empty() || next[0] != '/') {
      size_t slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = next;
  }
  return path;
}

// Writes line to a temporary file beside path and renames it into place,
// so that a reader sees the old file or the whole new one. The file gets
// the default permissions (0666 less the umask).
bool replace_file(const std::string& path, const std::string& line, mode_t umask_value) {
  std::vector<char> temp(path.begin(), path.end());
  static const char kSuffix[] = ".tmp.XXXXXX";
  temp.insert(temp.end(), kSuffix, kSuffix + sizeof(kSuffix));
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool written = fchmod(fd, 0666 & ~umask_value) == 0;
  written = write_line(fd, line) && written;
  written = fsync(fd) == 0 && written;
  written = close(fd) == 0 && written;
  if (!written || std::rename(temp.data(), path.c_str()) != 0) {
    unlink(temp.data());
    return false;
  }
  return true;
}

// Writes ior and a newline to the IOR file. A FIFO or a character device is
// written in place; anything else is replaced whole through a temporary
// file, and a symbolic link keeps being a link: the file it points to is
// the one replaced.
bool write_ior_file(const std::string& file_name, const char* ior, mode_t umask_value) {
  const std::string line = std::string(ior) + "\n";
  struct stat st;
  if (stat(file_name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    return write_in_place(file_name, line, S_ISFIFO(st.st_mode));
  }
  return replace_file(final_path(file_name), line, umask_value);
}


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
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("cheby-server %s\n", CHEBY_VERSION);
    return 0;
  }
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

    // The stop signals are heeded from here on: writing to a FIFO waits
    // for its reader.
    stopper = std::thread(wait_for_stop, orb.in(), stop_signals);
    CORBA::Object_var ref = factory_poa->id_to_reference(id.in());
    CORBA::String_var ior = orb->object_to_string(ref.in());
    if (!write_ior_file(ior_file, ior.in(), umask_value)) {
      std::fprintf(stderr, "cannot open %s for output\n", ior_file.c_str());
      stopper.detach();
      orb->destroy();
      return 1;
    }
    if (!stopping) {
      std::fprintf(stderr, "Exporting IOR to %s\n", ior_file.c_str());
      orb->run();
    }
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
