// The real cheby-server process over IIOP on loopback: command line, IOR
// file, factory and target objects, and many clients at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cheby_version.h"
#include "polynomial/mt_cheby.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ProgramRun;
using cheby_e2e::ServerProcess;
using cheby_e2e::run_program;

namespace {

// The first text the server writes to standard error; each expected error text below starts with
// it, then the arguments each followed by a space, then a newline.
const std::string kBanner = "cheby server invoked with: \n";

// ---------------------------------------------------------------------------
// Command line and IOR file

struct CommandCase {
  // Label passed to SCOPED_TRACE, so a failing case names itself in the test output.
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::string expected_err;       // after the banner's argument line
};

// Every case must exit with status 1, print nothing on standard output, and write the banner, the
// argument line and then exactly one message on standard error.
TEST(ServerCommandLine, EarlyExitsCarryTheirExactMessages) {
  const std::string usage =
      "Error, Illegal usage. \nA factory name and IOR file name are required\n";
  // In the ORB options case, "-ORBtraceLevel 0" is consumed as ORB options, so only "Factory"
  // remains and the usage message is still expected.
  const CommandCase cases[] = {
      {"no arguments", {}, usage},
      {"factory only", {"Factory"}, usage},
      {"orb options do not count", {"-ORBtraceLevel", "0", "Factory"}, usage},
      {"ior file in a missing directory",
       {"Factory", "/nonexistent-dir/sub/f.ior"},
       "cannot open /nonexistent-dir/sub/f.ior for output\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program path is the first argument, so it also appears first in the echoed argument
    // line.
    std::vector<std::string> args = {CHEBY_SERVER_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 1);
    std::string arg_line;
    // Builds the echoed line the way the banner does, with a space after each argument including
    // the last one. For example, {path, "Factory"} gives "path Factory ".
    for (const auto& a : args) arg_line += a + " ";
    EXPECT_EQ(run.err, kBanner + arg_line + "\n" + c.expected_err);
    EXPECT_EQ(run.out, "");
  }
}

// Only the start of the output is checked for both flags, because the help text continues after
// its usage line; the version line is then checked whole.
TEST(ServerCommandLine, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* arg;
    std::string out_begins;
  };
  const Case cases[] = {
      {"--help", "usage: cheby-server [ORB options] FACTORY IORFILE\n"},
      {"--version", std::string("cheby-server ") + CHEBY_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ProgramRun run = run_program({CHEBY_SERVER_PATH, c.arg});
    EXPECT_EQ(run.status, 0);
    // rfind(prefix, 0) == 0 is a starts-with test: the search can only match at position 0.
    EXPECT_EQ(run.out.rfind(c.out_begins, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  ProgramRun version = run_program({CHEBY_SERVER_PATH, "--version"});
  EXPECT_EQ(version.out, std::string("cheby-server ") + CHEBY_VERSION + "\n");
}

// Reads the whole IOR file with one read each time and hands the text to
// seen, until stop is set.
void watch_file(const std::string& path, std::atomic<bool>* stop,
                std::vector<std::string>* seen) {
  // Loops without sleeping so it has the best chance of catching a half-written file. Only text
  // that differs from the last entry is appended, so seen lists each distinct state once, in
  // order.
  while (!*stop) {
    std::string text = cheby_e2e::read_file(path);
    if (seen->empty() || seen->back() != text) seen->push_back(text);
  }
}

// Runs the same checks under both stop signals. The IOR file must appear by atomic replacement,
// and the server must exit with status 0 when stopped.
TEST(ServerCommandLine, IorFileIsReplacedWholeAndStopSignalsEndWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    ServerProcess server;
    // The old content is long (4097 bytes). A reader catching a partial in-place overwrite would
    // see text equal to neither the old file nor the new one.
    const std::string old_text = std::string(4096, 'o') + "\n";
    cheby_e2e::write_file(server.dir() + "/given.ior", old_text);
    // The file already exists before launch, so its inode can be compared with the one the server
    // leaves behind.
    server.use_ior_path(server.dir() + "/given.ior");
    struct stat before;
    ASSERT_EQ(stat(server.ior_path().c_str(), &before), 0);

    std::atomic<bool> stop{false};
    std::vector<std::string> seen;
    // The watcher starts before launch, so it sees the old content first and then every change the
    // server makes.
    std::thread watcher(watch_file, server.ior_path(), &stop, &seen);
    ASSERT_TRUE(server.launch()) << server.log();
    bool written = false;
    // Polls for up to 3000 × 10 ms, about 30 s, and gives up early if the server dies.
    for (int i = 0; i < 3000 && !written && server.alive(); ++i) {
      written = cheby_e2e::read_file(server.ior_path()).rfind("IOR:", 0) == 0;
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    // The join is required before seen is read here, because the watcher thread writes to it until
    // stop is set.
    watcher.join();
    ASSERT_TRUE(written) << server.log();

    std::string text = cheby_e2e::read_file(server.ior_path());
    // The IOR is exactly one line, ending in a newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(text.back(), '\n');
    // A reader saw the old file or the whole new one, nothing between.
    for (const auto& t : seen) EXPECT_TRUE(t == old_text || t == text) << t.substr(0, 80);
    struct stat after;
    ASSERT_EQ(stat(server.ior_path().c_str(), &after), 0);
    // A new inode means a new file was put in place under the same name, not written into the old
    // one.
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was rewritten, not replaced";
    EXPECT_TRUE(S_ISREG(after.st_mode));

    std::string err = server.err();
    // The banner shows the arguments ServerProcess launches with: a loopback endpoint with no
    // port, the factory name "Factory", and the IOR path.
    EXPECT_EQ(err.rfind(kBanner + CHEBY_SERVER_PATH + " -ORBendPoint giop:tcp:127.0.0.1: Factory " +
                            server.ior_path() + " \n",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("Exporting IOR to " + server.ior_path() + "\n"), std::string::npos)
        << err;
    EXPECT_EQ(server.stop(sig), 0) << server.log();
  }
}

// Calls UnPublish on the factory of ior: proof that it is the live server's.
bool reaches_factory(const std::string& ior_line) {
  // The trailing newline of a file line is dropped before string_to_object parses the reference.
  std::string ior = ior_line;
  if (!ior.empty() && ior.back() == '\n') ior.pop_back();
  try {
    CORBA::Object_var obj = cheby_e2e::client_orb()->string_to_object(ior.c_str());
    Chebychev::TargetFactory_var factory = Chebychev::TargetFactory::_narrow(obj.in());
    // The call returns true only when the narrowed reference is non-nil and UnPublish returns
    // false, which the server does for every call in the UnPublish test below. Any CORBA
    // exception, such as an unreachable server, gives false.
    return !CORBA::is_nil(factory.in()) && !factory->UnPublish();
  } catch (const CORBA::Exception&) {
    return false;
  }
}

// Reads one line from a FIFO as a waiting reader does, at most 30 s.
std::string read_fifo_line(const std::string& path) {
  // O_NONBLOCK makes open return at once even when no writer has the FIFO open yet. Reads then
  // return 0 or fail until data arrives, and the loop sleeps between tries.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::string();
  std::string line;
  char buf[512];
  // Stops at the first newline or after 3000 × 10 ms. Everything read so far is returned, which
  // may be empty or more than one line.
  for (int i = 0; i < 3000 && line.find('\n') == std::string::npos; ++i) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      line.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(fd);
  return line;
}

// Nobody reads the FIFO except this test, so the server must open it and write into it where it
// is. Afterwards the path must still be a FIFO, and the line read from it must reach the live
// factory.
TEST(ServerCommandLine, FifoIorFileIsWrittenInPlaceForItsReader) {
  ServerProcess server;
  const std::string fifo = server.dir() + "/ior.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  server.use_ior_path(fifo);
  ASSERT_TRUE(server.launch()) << server.log();
  std::string line = read_fifo_line(fifo);
  EXPECT_EQ(line.rfind("IOR:", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(reaches_factory(line));
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The signals a process blocks (SigBlk of /proc/PID/status), or 0.
unsigned long long blocked_signals(pid_t pid) {
  // SigBlk is a hexadecimal mask. Signal n is bit n − 1, so SIGTERM (15) is bit 14, value 0x4000.
  // An empty field gives 0, which reads as nothing blocked.
  std::string mask = cheby_e2e::proc_status(pid, "SigBlk");
  return mask.empty() ? 0 : std::stoull(mask, nullptr, 16);
}

// Here no one ever opens the FIFO for reading, so the server is left waiting. The stop signal must
// still end it with status 0.
TEST(ServerCommandLine, StopSignalEndsTheWaitForAFifoReader) {
  ServerProcess server;
  const std::string fifo = server.dir() + "/ior.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  server.use_ior_path(fifo);
  ASSERT_TRUE(server.launch()) << server.log();
  // Once the server (its banner printed: the program runs, not the child
  // that will become it) holds the stop signals for its own handling (a
  // signal before that ends any program), it is past its start and waiting.
  bool holds_signals = false;
  for (int i = 0; i < 3000 && !holds_signals && server.alive(); ++i) {
    holds_signals = server.err().rfind(kBanner, 0) == 0 &&
                    (blocked_signals(server.pid()) >> (SIGTERM - 1) & 1) != 0;
    if (!holds_signals) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(holds_signals) << server.log();
  // After a 200 ms pause the server must still be alive. This shows it is still waiting rather
  // than having exited, before the stop signal is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server.alive()) << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(ServerCommandLine, CharacterDeviceIorFileIsWrittenInPlace) {
  ServerProcess server;
  // A node of the null device of our own, so a fault replaces only it.
  const std::string device = server.dir() + "/null";
  // Creating a device node needs privileges; without them the test is skipped rather than failed.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (not root)";
  }
  server.use_ior_path(device);
  ASSERT_TRUE(server.launch()) << server.log();
  bool exported = false;
  // Standard error is the only sign of progress here, because nothing written to the device can be
  // read back.
  for (int i = 0; i < 3000 && !exported && server.alive(); ++i) {
    exported = server.err().find("Exporting IOR to " + device + "\n") != std::string::npos;
    if (!exported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(exported) << server.log();
  struct stat st;
  ASSERT_EQ(lstat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // After the export, the directory must hold no name containing ".tmp.", and the path must still
  // be a character device.
  ProgramRun ls = run_program({"/bin/ls", server.dir()});
  EXPECT_EQ(ls.out.find(".tmp."), std::string::npos) << ls.out;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(ServerCommandLine, SymbolicLinkStaysALinkToTheReplacedFile) {
  struct Case {
    const char* name;
    bool target_exists;
    const char* link_text;  // relative, as written by ln -s
  };
  // The second link text resolves only through the "sub" directory made below, and its target does
  // not exist yet.
  const Case cases[] = {
      {"link to an existing file", true, "real.ior"},
      {"link to a file not yet there", false, "sub/../real.ior"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_EQ(mkdir((server.dir() + "/sub").c_str(), 0700), 0);
    const std::string real = server.dir() + "/real.ior";
    const std::string link = server.dir() + "/link.ior";
    ino_t old_inode = 0;
    if (c.target_exists) {
      cheby_e2e::write_file(real, "old\n");
      struct stat st;
      ASSERT_EQ(stat(real.c_str(), &st), 0);
      old_inode = st.st_ino;
    }
    ASSERT_EQ(symlink(c.link_text, link.c_str()), 0);
    server.use_ior_path(link);
    ASSERT_TRUE(server.launch()) << server.log();
    bool written = false;
    for (int i = 0; i < 3000 && !written && server.alive(); ++i) {
      // Readiness is judged by the link's target file, not the link itself.
      written = cheby_e2e::read_file(real).rfind("IOR:", 0) == 0;
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(written) << server.log();
    // The text read through the link must be a reference to the running factory. lstat then checks
    // that the link is still a symbolic link and the target a regular file.
    EXPECT_TRUE(reaches_factory(cheby_e2e::read_file(link)));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.target_exists) {
      // When the target already existed, a different inode shows it was replaced, not rewritten.
      EXPECT_NE(st.st_ino, old_inode);
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

TEST(ServerCommandLine, FixedEndpointKeepsTheFactoryReferenceAcrossRestarts) {
  // The first server picks a free port; the second asks for it again. A
  // parallel test may take the port in between: then try again.
  bool done = false;
  // Each attempt may stop early with continue when a server cannot start on the chosen port. If
  // all three attempts stop early, done stays false and the final check fails.
  for (int attempt = 0; attempt < 3 && !done; ++attempt) {
    ServerProcess first;
    ASSERT_TRUE(first.start()) << first.log();
    // The port is read from the first server, which bound an arbitrary free port, before that
    // server is stopped.
    const int port = first.port();
    ASSERT_GT(port, 0);
    std::vector<std::string> orb = {"-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port)};
    EXPECT_EQ(first.stop(), 0) << first.log();
    ServerProcess fixed;
    // A failed start here is taken to mean the port was taken in between, so the next attempt
    // picks a new port.
    if (!fixed.start(orb)) continue;
    std::string ior = fixed.ior();
    EXPECT_EQ(fixed.stop(), 0) << fixed.log();

    ServerProcess second;
    if (!second.start(orb)) continue;
    // A server started on the same endpoint must produce a reference text identical to the earlier
    // one.
    EXPECT_EQ(second.ior(), ior);
    // The reference kept from the first run reaches the second server.
    EXPECT_TRUE(reaches_factory(ior));
    EXPECT_EQ(second.stop(), 0) << second.log();
    done = true;
  }
  EXPECT_TRUE(done) << "the port was taken three times in a row";
}

// ---------------------------------------------------------------------------
// Target objects

// Direct Chebyshev sum c0/2 + sum ck cos(k acos x): independent of the
// server's Clenshaw evaluation.
double direct_sum(const double* c, int degree, double x) {
  // The constant term is halved, following the c0/2 convention. For example, degree 1, c = {2, 3}
  // and x = 0.5 give 1 + 3·cos(acos 0.5) = 2.5.
  double sum = c[0] / 2;
  for (int k = 1; k <= degree; ++k) sum += c[k] * std::cos(k * std::acos(x));
  return sum;
}

cheby_node* make_node(int start, int end, int degree, double seed) {
  cheby_node* node = new cheby_node{};
  node->start_time = start;
  node->end_time = end;
  node->degree = degree;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= degree; ++k) node->coef[a][k] = seed * (a + 1) + 0.5 * k - 0.1 * a * k;
  }
  return node;
}

// One polynomial file: a target name stored in it and a chain of nodes.
struct PolyFile {
  std::string path;
  std::string stored_name;
  // Only the times, degree and coefficients of these copies are used here.
  std::vector<cheby_node> nodes;  // copies for computing expected positions

  bool expected(double t, double xyz[3]) const {
    for (const auto& n : nodes) {
      // Both ends of a node count as covered. At a shared boundary the earlier node in the list
      // wins.
      if (t < n.start_time || t > n.end_time) continue;
      // Maps the node's span onto [−1, 1]. For example, t = 1000.25 in node 1000..2000 gives
      // (2000.5 − 3000)/1000 = −0.9995.
      double x = (2 * t - n.start_time - n.end_time) / (n.end_time - n.start_time);
      for (int a = 0; a < 3; ++a) xyz[a] = direct_sum(n.coef[a], n.degree, x);
      return true;
    }
    return false;
  }

  // True when xyz is the position of some node covering t (at a second two
  // nodes share, the server may answer from either, as its lookup cache
  // decides), or when no node covers t and ok is false.
  bool is_answer(double t, bool ok, const double* xyz) const {
    bool covered = false;
    for (const auto& n : nodes) {
      if (t < n.start_time || t > n.end_time) continue;
      covered = true;
      double x = (2 * t - n.start_time - n.end_time) / (n.end_time - n.start_time);
      bool same = ok;
      for (int a = 0; a < 3 && same; ++a) {
        const double want = direct_sum(n.coef[a], n.degree, x);
        // The tolerance is absolute near zero and relative for large values, e.g. 1e-9 × 11 for
        // want = 10. The same bound is used in the other checks of this suite.
        same = std::fabs(xyz[a] - want) <= 1e-9 * (1 + std::fabs(want));
      }
      if (same) return true;
    }
    // A covered time whose answer matches no covering node is wrong. An uncovered time is right
    // only if the server reported ok as false.
    return !covered && !ok;
  }
};

// Node i spans start + i·node_seconds to start + (i+1)·node_seconds and has degree 3 + i % 5. For
// example, SAT1 (start 1000, 1000 s, 4 nodes) covers 1000..5000.
PolyFile write_poly_file(const std::string& path, const std::string& name, int start,
                         int node_seconds, int count, double seed) {
  PolyFile file{path, name, {}};
  cheby_node* head = nullptr;
  // tail always points at the next pointer to fill, so nodes are appended in time order without
  // walking the chain.
  cheby_node** tail = &head;
  for (int i = 0; i < count; ++i) {
    cheby_node* node =
        make_node(start + i * node_seconds, start + (i + 1) * node_seconds, 3 + i % 5, seed + i);
    // The copy is taken before the chain is freed, so the expected positions do not depend on
    // memory the store releases.
    file.nodes.push_back(*node);
    *tail = node;
    tail = &node->next;
  }
  mt_cheby store;
  // The store takes mutable char pointers, so the name is copied into a NUL-terminated buffer.
  std::vector<char> target(name.begin(), name.end());
  target.push_back('\0');
  char text[] = "end-to-end test";
  int first = start;
  // last is the end of the final node, start + count·node_seconds.
  int last = start + count * node_seconds;
  // &std::string(path)[0] points into a temporary copy that lives until the end of this full
  // expression, long enough for the call.
  EXPECT_EQ(store.file(CHEBY_WRITE, &std::string(path)[0], target.data(), text, &first, &last,
                       &head),
            CHEBY_OK);
  // Every node allocated by make_node is released through the store once the file is written.
  store.free(&head);
  return file;
}

// One server process serves the whole suite, and all polynomial files live in its directory.
// Objects and names loaded by one test remain on the server for later tests, so each test checks
// only what such leftovers cannot change.
class Targets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    ASSERT_TRUE(server_->start()) << server_->log();
    sat1_ = new PolyFile(
        write_poly_file(server_->dir() + "/sat1.poly", "SAT1", 1000, 1000, 4, 1.0));
    sat2_ = new PolyFile(
        write_poly_file(server_->dir() + "/sat2.poly", "SAT2", -50000, 600, 20, -3.0));
    stored_ = new PolyFile(
        write_poly_file(server_->dir() + "/stored.poly", "STORED", 0, 86400, 2, 7.0));
    factory_ = server_->factory();
  }
  static void TearDownTestSuite() {
    // factory_ is a raw reference held for the suite, so it is released explicitly before the
    // server stops.
    CORBA::release(factory_);
    EXPECT_EQ(server_->stop(), 0) << server_->log();
    delete server_;
    delete sat1_;
    delete sat2_;
    delete stored_;
  }

  static Chebychev::MTCheby_ptr create(const std::string& target, const std::string& source,
                                       bool* ok) {
    CORBA::Boolean loaded = false;
    // The returned reference belongs to the caller; every test wraps it in a _var. The Boolean
    // out-parameter reports whether the source loaded.
    Chebychev::MTCheby_ptr obj = factory_->CreateCheby(target.c_str(), source.c_str(), loaded);
    *ok = loaded;
    return obj;
  }

  static ServerProcess* server_;
  static PolyFile* sat1_;
  static PolyFile* sat2_;
  static PolyFile* stored_;
  static Chebychev::TargetFactory_ptr factory_;
};

ServerProcess* Targets::server_ = nullptr;
PolyFile* Targets::sat1_ = nullptr;
PolyFile* Targets::sat2_ = nullptr;
PolyFile* Targets::stored_ = nullptr;
Chebychev::TargetFactory_ptr Targets::factory_ = nullptr;

// A failed evaluation must return all six elements as zero, not just the three position slots.
void expect_all_zero(const CORBA::Double* p) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0.0) << "element " << i;
}

TEST_F(Targets, FilePositionsMatchTheSeriesAndLeaveVelocitySlotsZero) {
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT1", sat1_->path, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(sat->StatusOK());
  EXPECT_EQ(sat->StartTime(), 1000);
  EXPECT_EQ(sat->EndTime(), 5000);
  // Both ends, a node boundary, interior points of several nodes.
  for (double t : {1000.0, 1000.25, 1499.5, 2000.0, 2750.0, 3999.0, 4321.125, 5000.0}) {
    SCOPED_TRACE(t);
    CORBA::Boolean good = false;
    Chebychev::position_var p = sat->ComputePosition(t, good);
    ASSERT_TRUE(good);
    double want[3];
    ASSERT_TRUE(sat1_->expected(t, want));
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], want[a], 1e-9 * (1 + std::fabs(want[a])));
    // Elements 3 to 5 are never filled from a file, so they must stay zero.
    for (int a = 3; a < 6; ++a) EXPECT_EQ(p[a], 0.0);
  }
  // Each CreateCheby logs "Creating TARGET SOURCE" on standard output, with the name and source
  // exactly as the client gave them.
  EXPECT_NE(server_->out().find("Creating SAT1 " + sat1_->path + "\n"), std::string::npos);
}

TEST_F(Targets, TimesNoNodeCoversAreNotOk) {
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT1", sat1_->path, &ok);
  ASSERT_TRUE(ok);
  // The list includes NaN and infinity. Every comparison with NaN is false, so the server must
  // still refuse such a time rather than compute from it.
  for (double t : {999.999, 5000.5, -1e12, 1e12, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(t);
    CORBA::Boolean good = true;
    Chebychev::position_var p = sat->ComputePosition(t, good);
    EXPECT_FALSE(good);
    expect_all_zero(p.in());
  }
}

TEST_F(Targets, SourcesThatCannotBeLoadedGiveOneObjectThatIsNotOk) {
  const std::string dir = server_->dir();
  cheby_e2e::write_file(dir + "/junk.poly", "this is not a polynomial file");
  cheby_e2e::write_file(dir + "/empty.poly", "");
  std::string truncated = cheby_e2e::read_file(sat1_->path);
  // Keeping only the first half of a valid file gives a source with a correct start and missing
  // data.
  cheby_e2e::write_file(dir + "/truncated.poly", truncated.substr(0, truncated.size() / 2));
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {
      {"missing file", dir + "/no-such.poly"},
      {"not a polynomial file", dir + "/junk.poly"},
      {"empty file", dir + "/empty.poly"},
      {"file cut in half", dir + "/truncated.poly"},
      {"a directory", dir},
      {"empty source", ""},
  };
  // Holds the object returned by the first failed load; each later failure is compared with it.
  Chebychev::MTCheby_var first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    Chebychev::MTCheby_var obj = create("GHOST", c.source, &ok);
    ASSERT_FALSE(CORBA::is_nil(obj.in()));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(obj->StatusOK());
    // A failed object reports a zero span.
    EXPECT_EQ(obj->StartTime(), 0);
    EXPECT_EQ(obj->EndTime(), 0);
    for (double t : {1500.0, 0.0}) {
      CORBA::Boolean good = true;
      Chebychev::position_var p = obj->ComputePosition(t, good);
      EXPECT_FALSE(good);
      expect_all_zero(p.in());
    }
    EXPECT_NE(server_->out().find("Creating GHOST " + c.source + "\n"), std::string::npos);
    // Every failed load is answered by the same object: none holds memory.
    if (CORBA::is_nil(first.in())) first = Chebychev::MTCheby::_duplicate(obj.in());
    EXPECT_TRUE(obj->_is_equivalent(first.in()));
  }
}

TEST_F(Targets, RepeatedLoadOfAnUnchangedFileGetsTheSameObject) {
  bool ok = false;
  Chebychev::MTCheby_var first = create("SAT2", sat2_->path, &ok);
  ASSERT_TRUE(ok);
  // The name given by the client selects nothing for a file source.
  for (const char* given : {"SAT2", "ANOTHER NAME"}) {
    SCOPED_TRACE(given);
    Chebychev::MTCheby_var again = create(given, sat2_->path, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(again->_is_equivalent(first.in()));
    EXPECT_NE(server_->out().find(std::string("Creating ") + given + " " + sat2_->path + "\n"),
              std::string::npos);
  }
  CORBA::Boolean good = false;
  // −40000 lies inside SAT2's span of −50000..−38000.
  Chebychev::position_var p = first->ComputePosition(-40000.0, good);
  EXPECT_TRUE(good);
}

// Position of obj at t, checked against file; false with a message when it
// differs.
::testing::AssertionResult answers_from(Chebychev::MTCheby_ptr obj, const PolyFile& file,
                                        double t) {
  CORBA::Boolean good = false;
  Chebychev::position_var p = obj->ComputePosition(t, good);
  double want[3];
  // An uncovered time fails before the server's ok flag is checked, so the failure message names
  // the actual cause.
  if (!file.expected(t, want)) return ::testing::AssertionFailure() << "no node at " << t;
  if (!good) return ::testing::AssertionFailure() << "ok false at " << t;
  for (int a = 0; a < 3; ++a) {
    if (std::fabs(p[a] - want[a]) > 1e-9 * (1 + std::fabs(want[a]))) {
      return ::testing::AssertionFailure()
             << "axis " << a << " at " << t << ": " << p[a] << ", want " << want[a];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Targets, NewestLoadOfANameAnswersAndReloadsReuseObjects) {
  const std::string dir = server_->dir();
  // Two files holding one name with different nodes over the same span.
  PolyFile a = write_poly_file(dir + "/a.poly", "SWAP", 0, 500, 4, 11.0);
  PolyFile b = write_poly_file(dir + "/b.poly", "SWAP", 0, 500, 4, -5.0);
  bool ok = false;
  Chebychev::MTCheby_var from_a = create("SWAP", a.path, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(answers_from(from_a.in(), a, 750.0));
  Chebychev::MTCheby_var from_b = create("SWAP", b.path, &ok);
  ASSERT_TRUE(ok);
  // Loading the other file under the same name gives a new object. The older object then also
  // answers from the newest load, as checked on the next line.
  EXPECT_FALSE(from_b->_is_equivalent(from_a.in()));
  EXPECT_TRUE(answers_from(from_b.in(), b, 750.0));
  EXPECT_TRUE(answers_from(from_a.in(), b, 750.0)) << "the name answers from its newest load";
  Chebychev::MTCheby_var again_a = create("SWAP", a.path, &ok);
  ASSERT_TRUE(ok);
  // Loading a.poly again returns the original object from a, and both objects switch back to a's
  // nodes.
  EXPECT_TRUE(again_a->_is_equivalent(from_a.in()));
  EXPECT_TRUE(answers_from(again_a.in(), a, 750.0));
  EXPECT_TRUE(answers_from(from_b.in(), a, 750.0));

  // The file changed on disk (other nodes, other span): read afresh, and a
  // new object for the new coverage.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PolyFile changed = write_poly_file(a.path, "SWAP", 0, 400, 6, 3.0);
  Chebychev::MTCheby_var from_changed = create("SWAP", a.path, &ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(from_changed->_is_equivalent(from_a.in()));
  // The new content is 6 nodes of 400 s, giving 2400. The old object keeps its 4 × 500 = 2000
  // span, yet answers with the new nodes.
  EXPECT_EQ(from_changed->EndTime(), 2400);
  EXPECT_EQ(from_a->EndTime(), 2000) << "an object's coverage never changes";
  EXPECT_TRUE(answers_from(from_changed.in(), changed, 2200.0));
  EXPECT_TRUE(answers_from(from_a.in(), changed, 750.0));
}

TEST_F(Targets, FileWithAnEmptyStoredNameIsServed) {
  // The file stores an empty name while the client asks for "UNNAMED", and it must still load. Its
  // 3 nodes of 50 s from 100 give the span 100..250.
  PolyFile unnamed = write_poly_file(server_->dir() + "/unnamed.poly", "", 100, 50, 3, 2.0);
  bool ok = false;
  Chebychev::MTCheby_var obj = create("UNNAMED", unnamed.path, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(obj->StatusOK());
  EXPECT_EQ(obj->StartTime(), 100);
  EXPECT_EQ(obj->EndTime(), 250);
  for (double t : {100.0, 170.5, 250.0}) EXPECT_TRUE(answers_from(obj.in(), unnamed, t));
}

TEST_F(Targets, StoredTargetNameIsTheOneEvaluated) {
  bool ok = false;
  // The given name is also a target loaded under another file: the object
  // must still evaluate the name stored in its own file.
  Chebychev::MTCheby_var sat1 = create("SAT1", sat1_->path, &ok);
  ASSERT_TRUE(ok);
  // The span 0..2 × 86400 shows the STORED file was evaluated even though the client asked for
  // "SAT1".
  Chebychev::MTCheby_var obj = create("SAT1", stored_->path, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(obj->StartTime(), 0);
  EXPECT_EQ(obj->EndTime(), 2 * 86400);
  CORBA::Boolean good = false;
  Chebychev::position_var p = obj->ComputePosition(1500.0, good);
  ASSERT_TRUE(good);
  double want[3];
  ASSERT_TRUE(stored_->expected(1500.0, want));
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], want[a], 1e-9 * (1 + std::fabs(want[a])));
  EXPECT_NE(server_->out().find("Creating SAT1 " + stored_->path + "\n"), std::string::npos);
}

// A path of exactly len characters naming file: "./" segments pad it.
std::string padded_path(const std::string& dir, const std::string& file, size_t len) {
  // The loops first pad with "./" while two more characters still fit, then with "/" to reach len
  // exactly. For example, dir "/d", file "f" and len 7 give "/d/./" and then "/d/.//f". Paths
  // shorter than dir/file cannot be made; the result is then longer than len.
  std::string path = dir + "/";
  while (path.size() + file.size() + 2 <= len) path += "./";
  while (path.size() + file.size() < len) path += "/";
  return path + file;
}

TEST_F(Targets, StringsLongerThanTheirFieldsAreRefusedNotCut) {
  struct Case {
    const char* name;
    std::string target;
    std::string source;
    bool loaded;
  };
  // The names at 131 and 132 characters, and the paths at 511 and 512 characters, test each limit
  // from both sides.
  const std::string long_name(132, 'N');
  const Case cases[] = {
      {"source of 511 characters", "SAT1", padded_path(server_->dir(), "sat1.poly", 511), true},
      {"source of 512 characters", "SAT1", padded_path(server_->dir(), "sat1.poly", 512), false},
      {"target of 131 characters", std::string(131, 'N'), sat1_->path, true},
      {"target of 132 characters", long_name, sat1_->path, false},
      {"database target over 15 characters", std::string(16, 'D'), "QARN_DB=nowhere", false},
      {"database source over 511 characters", "SAT1", "QARN_DB=" + std::string(504, 'd'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both out-flags start as the opposite of the expected value, so an out-parameter the server
    // leaves unset cannot pass by accident.
    bool ok = !c.loaded;
    Chebychev::MTCheby_var obj = create(c.target, c.source, &ok);
    ASSERT_FALSE(CORBA::is_nil(obj.in()));
    EXPECT_EQ(ok, c.loaded);
    EXPECT_EQ(obj->StatusOK(), c.loaded);
    EXPECT_EQ(obj->StartTime(), c.loaded ? 1000 : 0);
    EXPECT_EQ(obj->EndTime(), c.loaded ? 5000 : 0);
    CORBA::Boolean good = !c.loaded;
    Chebychev::position_var p = obj->ComputePosition(1500.0, good);
    EXPECT_EQ(good, c.loaded);
    if (!c.loaded) expect_all_zero(p.in());
  }
}

TEST_F(Targets, UnPublishReturnsFalseAndTheFactoryKeepsServing) {
  // Two calls in a row both return false, and the factory still creates objects afterwards.
  EXPECT_FALSE(factory_->UnPublish());
  EXPECT_FALSE(factory_->UnPublish());
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT2", sat2_->path, &ok);
  EXPECT_TRUE(ok);
}

// The repository id at the head of a stringified reference.
std::string type_id(const std::string& ior) {
  cheby_e2e::Bytes b;
  // The loop skips the four-character "IOR:" prefix and reads hexadecimal pairs. A lone trailing
  // character is ignored because i + 1 must be inside the string.
  for (size_t i = 4; i + 1 < ior.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(ior.substr(i, 2), nullptr, 16)));
  }
  if (b.empty()) return std::string();
  // The first decoded byte is the encapsulation's byte-order octet. The reader is given whether it
  // equals 1, then reads the repository id as the first string.
  cheby_e2e::CdrReader r(b, 1, 0, b[0] == 1);
  return r.string();
}

TEST_F(Targets, ObjectsCarryTheInterfaceTypesOnTheWire) {
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT1", sat1_->path, &ok);
  ASSERT_TRUE(ok);
  CORBA::String_var sat_ior = cheby_e2e::client_orb()->object_to_string(sat.in());
  EXPECT_EQ(type_id(server_->ior()), "IDL:Chebychev/TargetFactory:1.0");
  // The object's wire type is the MTChebyStates id. The server must still answer _is_a for
  // MTCheby, as the checks below show.
  EXPECT_EQ(type_id(sat_ior.in()), "IDL:Chebychev/MTChebyStates:1.0");
  // The server itself answers for the types of its objects.
  CORBA::Object_var plain = cheby_e2e::client_orb()->string_to_object(sat_ior.in());
  // _non_existent and _is_a are sent to the server, so these answers come from the live object,
  // not from the client's stub.
  EXPECT_FALSE(plain->_non_existent());
  EXPECT_TRUE(plain->_is_a("IDL:Chebychev/MTCheby:1.0"));
  EXPECT_TRUE(plain->_is_a("IDL:Chebychev/MTChebyStates:1.0"));
  EXPECT_FALSE(plain->_is_a("IDL:Chebychev/TargetFactory:1.0"));
}

TEST_F(Targets, OperationNameWithTheWrongCaseIsBadOperation) {
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT1", sat1_->path, &ok);
  for (const char* op : {"computePosition", "COMPUTEPOSITION", "statusOK"}) {
    SCOPED_TRACE(op);
    // A dynamic request sends the operation name exactly as written. Only the two position-style
    // names take a Double argument; "statusOK" takes none.
    CORBA::Request_var request = sat->_request(op);
    if (std::strcmp(op, "statusOK") != 0) request->add_in_arg() <<= CORBA::Double(1500.0);
    request->set_return_type(CORBA::_tc_boolean);
    bool bad_operation = false;
    try {
      request->invoke();
      CORBA::Exception* e = request->env()->exception();
      // The ORB may report the error through the request's environment or throw it. Both ways
      // count as BAD_OPERATION.
      bad_operation = e != nullptr && CORBA::BAD_OPERATION::_downcast(e) != nullptr;
    } catch (const CORBA::BAD_OPERATION&) {
      bad_operation = true;
    }
    EXPECT_TRUE(bad_operation);
  }
  // The object still answers its real operations.
  EXPECT_TRUE(sat->StatusOK());
}

TEST_F(Targets, SixteenClientsAtOnceGetEveryAnswerRight) {
  struct Target {
    const PolyFile* file;
    Chebychev::MTCheby_var obj;
  };
  // The three suite files are loaded under their own stored names; each client picks among them at
  // random.
  std::vector<Target> targets(3);
  targets[0].file = sat1_;
  targets[1].file = sat2_;
  targets[2].file = stored_;
  for (auto& t : targets) {
    bool ok = false;
    t.obj = create(t.file->stored_name, t.file->path, &ok);
    ASSERT_TRUE(ok);
  }
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::mutex first_wrong_lock;
  std::string first_wrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      // Each client gets its own seed and updates it by multiply-and-add, so the runs are
      // repeatable and differ between clients.
      unsigned state = 12345u + c;
      for (int i = 0; i < 1000; ++i) {
        state = state * 1103515245u + 12345u;
        const Target& t = targets[(state >> 8) % targets.size()];
        const cheby_node& first = t.file->nodes.front();
        const cheby_node& last = t.file->nodes.back();
        double span = double(last.end_time) - first.start_time;
        // (state >> 12) % 100001 / 100000 lies in 0..1, both ends included, so times reach the
        // first start and the last end.
        double time = first.start_time + span * ((state >> 12) % 100001) / 100000.0;
        try {
          CORBA::Boolean good = false;
          Chebychev::position_var p = t.obj->ComputePosition(time, good);
          const double xyz[3] = {p[0], p[1], p[2]};
          // is_answer is used rather than expected because, at a shared boundary, the server may
          // answer from either node.
          bool right = t.file->is_answer(time, good, xyz) && p[3] == 0.0 && p[4] == 0.0 &&
                       p[5] == 0.0;
          // wrong++ == 0 holds for exactly one call, so only the first wrong answer is recorded.
          // The mutex guards the string against another thread's read-free write only in that
          // case.
          if (!right && wrong++ == 0) {
            std::lock_guard<std::mutex> hold(first_wrong_lock);
            first_wrong = t.file->stored_name + " at " + std::to_string(time) + ": ok " +
                          std::to_string(good) + ", " + std::to_string(xyz[0]) + " " +
                          std::to_string(xyz[1]) + " " + std::to_string(xyz[2]);
          }
        } catch (const CORBA::Exception&) {
          // Any CORBA exception counts as a failure, separate from wrong answers.
          ++failed;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0) << "first: " << first_wrong;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(factory_->UnPublish());  // still alive
}

TEST_F(Targets, LoadsAndEvaluationsAtOnceAnswerAsInSomeSerialOrder) {
  // Two files of one name over one span with different nodes: while two
  // clients load them in turn, evaluating clients must get each answer
  // wholly from one file (never a mix of the two, never a failure), and
  // clients of other targets must get theirs right throughout.
  const std::string dir = server_->dir();
  // Both TURN files are 40 nodes of 100 s, covering 0..4000, with different coefficients.
  PolyFile a = write_poly_file(dir + "/turn_a.poly", "TURN", 0, 100, 40, 4.0);
  PolyFile b = write_poly_file(dir + "/turn_b.poly", "TURN", 0, 100, 40, -9.0);
  bool ok = false;
  Chebychev::MTCheby_var turn = create("TURN", a.path, &ok);
  ASSERT_TRUE(ok);
  Chebychev::MTCheby_var sat2 = create("SAT2", sat2_->path, &ok);
  ASSERT_TRUE(ok);

  std::atomic<bool> loading{true};
  std::atomic<int> wrong{0};
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int l = 0; l < 2; ++l) {
    // Loader l = 0 starts with a and l = 1 starts with b. Each then alternates files for 150
    // loads.
    threads.emplace_back([&, l] {
      for (int i = 0; i < 150; ++i) {
        bool loaded = false;
        Chebychev::MTCheby_var obj = create("TURN", (i + l) % 2 ? b.path : a.path, &loaded);
        // Every load of either file must succeed with the span 0..4000, whichever file was loaded
        // last.
        if (!loaded || obj->StartTime() != 0 || obj->EndTime() != 4000) ++wrong;
        ++loads;
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      unsigned state = 777u + c;
      while (loading) {
        state = state * 1103515245u + 12345u;
        const bool own = c % 2 == 0;
        const double t = own ? (state >> 8) % 400001 / 100.0 : -50000.0 + (state >> 8) % 12001;
        CORBA::Boolean good = false;
        Chebychev::position_var p = (own ? turn : sat2)->ComputePosition(t, good);
        const double xyz[3] = {p[0], p[1], p[2]};
        // An answer matching either file alone is right. A mix of both files' nodes matches
        // neither.
        bool right = own ? a.is_answer(t, good, xyz) || b.is_answer(t, good, xyz)
                         : sat2_->is_answer(t, good, xyz);
        if (!right || !good) ++wrong;
      }
    });
  }
  // threads[0] and threads[1] are the two loaders. Only after both finish is loading cleared,
  // which ends the evaluator loops.
  threads[0].join();
  threads[1].join();
  loading = false;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  // 2 loaders × 150 loads = 300, which shows no loader stopped early.
  EXPECT_EQ(loads.load(), 300);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(turn->StartTime(), 0);
  EXPECT_EQ(turn->EndTime(), 4000);
}

}  // namespace
