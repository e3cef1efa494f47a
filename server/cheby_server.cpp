// cheby-server [ORB options] FACTORY IORFILE
//
// Publishes one TargetFactory object, writes its stringified reference to
// IORFILE and serves requests until SIGTERM or SIGINT, which shut the ORB
// down and end the process with status 0. The factory is also reachable as
// corbaloc::HOST:PORT/FACTORY, and when the ORB knows a NameService it is
// bound there under FACTORY (a stringified name, a/b/c) while the server
// runs.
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
#include <string>
#include <thread>
#include <vector>

#include <omniORB4/Naming.hh>

#include "cheby_version.h"
#include "server/cheby_i.h"
#include "server/gatekeeper.h"
#include "server/orb_settings.h"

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
    "The factory is also reachable as corbaloc::HOST:PORT/FACTORY; with\n"
    "-ORBInitRef NameService=... it is bound there under FACTORY (a/b/c) while\n"
    "the server runs.\n"
    "CHEBY_HOSTS_ALLOW and CHEBY_HOSTS_DENY name the host access tables to use.\n";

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

// The factory's binding in the naming service, when the ORB has one.
class NamingEntry {
 public:
  // Binds ref under name, read as a stringified CosNaming name, in the
  // ORB's NameService: missing contexts on the way are created and an old
  // binding of the name is replaced. Without a NameService it does nothing;
  // when the service cannot be reached or refuses, it prints one line to
  // standard error and the server goes on without it.
  void bind(CORBA::ORB_ptr orb, const std::string& name, CORBA::Object_ptr ref) {
    CORBA::Object_var service;
    try {
      service = orb->resolve_initial_references("NameService");
    } catch (const CORBA::ORB::InvalidName&) {
      return;  // no naming service configured
    } catch (const CORBA::NO_RESOURCES&) {
      return;  // omniORB's answer when no reference is configured for it
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr,
                   "cheby-server: no naming service (%s); serving through the IOR file only\n",
                   e._name());
      return;
    }
    try {
      // Unchecked: a checked narrow would call the service before its
      // time limit is set.
      root_ = CosNaming::NamingContextExt::_unchecked_narrow(service.in());
      // A naming service that does not answer must not hold up the start
      // (or the stop) for the ORB's default of no limit.
      omniORB::setClientCallTimeout(root_.in(), kNamingTimeoutMs);
      path_ = root_->to_name(name.c_str());
      CosNaming::Name prefix;
      for (CORBA::ULong i = 0; i + 1 < path_->length(); ++i) {
        prefix.length(i + 1);
        prefix[i] = path_[i];
        try {
          CosNaming::NamingContext_var made = root_->bind_new_context(prefix);
        } catch (const CosNaming::NamingContext::AlreadyBound&) {
          // An existing context is used as it is; an object that is not a
          // context makes the rebind below fail with NotFound.
        }
      }
      root_->rebind(path_.in(), ref);
      ref_ = CORBA::Object::_duplicate(ref);
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr,
                   "cheby-server: cannot bind %s in the naming service (%s); serving through "
                   "the IOR file only\n",
                   name.c_str(), e._name());
      root_ = CosNaming::NamingContextExt::_nil();
    }
  }

  // Removes the binding made by bind, but only while the name still refers
  // to ref: a server started since under the same name keeps its binding.
  void unbind() {
    if (CORBA::is_nil(root_.in()) || CORBA::is_nil(ref_.in())) return;
    try {
      CORBA::Object_var bound = root_->resolve(path_.in());
      if (bound->_is_equivalent(ref_.in())) root_->unbind(path_.in());
    } catch (const CORBA::Exception& e) {
      std::fprintf(stderr, "cheby-server: cannot unbind the factory's name: %s\n", e._name());
    }
  }

 private:
  static const CORBA::ULong kNamingTimeoutMs = 5000;
  CosNaming::NamingContextExt_var root_;
  CosNaming::Name_var path_;
  CORBA::Object_var ref_;
};

// Waits for SIGTERM or SIGINT (blocked in every thread) and shuts the ORB
// down from here: a signal handler may not call into the ORB. The name
// goes first, while the factory still answers.
void wait_for_stop(CORBA::ORB_ptr orb, sigset_t signals, NamingEntry* naming) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  stopping = true;
  naming->unbind();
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

  server_orb_options options(argc, argv);
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4", options.table());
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

  NamingEntry naming;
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

    // omniORB's adapter for the interoperable naming service uses the object
    // id as the whole object key: corbaloc::HOST:PORT/FACTORY reaches the
    // factory with no file at all.
    {
      obj = orb->resolve_initial_references("omniINSPOA");
      PortableServer::POA_var ins_poa = PortableServer::POA::_narrow(obj.in());
      ins_poa->activate_object_with_id(id.in(), factory.in());
      PortableServer::POAManager_var ins_manager = ins_poa->the_POAManager();
      ins_manager->activate();
    }

    // The name goes before the IOR file: once the file is there, the
    // factory is published everywhere it will be.
    CORBA::Object_var ref = factory_poa->id_to_reference(id.in());
    naming.bind(orb.in(), factory_name, ref.in());

    // The stop signals are heeded from here on: writing to a FIFO waits
    // for its reader.
    stopper = std::thread(wait_for_stop, orb.in(), stop_signals, &naming);
    CORBA::String_var ior = orb->object_to_string(ref.in());
    if (!write_ior_file(ior_file, ior.in(), umask_value)) {
      std::fprintf(stderr, "cannot open %s for output\n", ior_file.c_str());
      if (!stopping) naming.unbind();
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
