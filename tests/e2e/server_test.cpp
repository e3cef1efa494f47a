// The real cheby-server process over IIOP on loopback: command line, IOR
// file, factory and target objects, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ProgramRun;
using cheby_e2e::ServerProcess;
using cheby_e2e::run_program;

namespace {

const std::string kBanner = "cheby server invoked with: \n";

// ---------------------------------------------------------------------------
// Command line and IOR file

struct CommandCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::string expected_err;       // after the banner's argument line
};

TEST(ServerCommandLine, EarlyExitsCarryTheirExactMessages) {
  const std::string usage =
      "Error, Illegal usage. \nA factory name and IOR file name are required\n";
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
    std::vector<std::string> args = {CHEBY_SERVER_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 1);
    std::string arg_line;
    for (const auto& a : args) arg_line += a + " ";
    EXPECT_EQ(run.err, kBanner + arg_line + "\n" + c.expected_err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ServerCommandLine, IorFileHoldsOneLineAndSigtermEndsWithZero) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.log();
  std::string text = cheby_e2e::read_file(server.ior_path());
  EXPECT_EQ(text.rfind("IOR:", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  // No temporary file is left beside it.
  ProgramRun ls = run_program({"/bin/ls", server.dir()});
  EXPECT_EQ(ls.out.find(".tmp."), std::string::npos) << ls.out;

  std::string err = server.err();
  EXPECT_EQ(err.rfind(kBanner + CHEBY_SERVER_PATH + " -ORBendPoint giop:tcp:127.0.0.1: Factory " +
                          server.ior_path() + " \n",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("Exporting IOR to " + server.ior_path() + "\n"), std::string::npos) << err;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(ServerCommandLine, FixedEndpointKeepsTheFactoryReferenceAcrossRestarts) {
  int port = cheby_e2e::free_loopback_port();
  ASSERT_GT(port, 0);
  std::vector<std::string> orb = {"-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port)};
  ServerProcess first;
  ASSERT_TRUE(first.start(orb)) << first.log();
  std::string ior = first.ior();
  EXPECT_EQ(first.stop(), 0) << first.log();

  ServerProcess second;
  ASSERT_TRUE(second.start(orb)) << second.log();
  EXPECT_EQ(second.ior(), ior);
  // The reference kept from the first run reaches the second server.
  CORBA::Object_var obj = cheby_e2e::client_orb()->string_to_object(ior.c_str());
  Chebychev::TargetFactory_var factory = Chebychev::TargetFactory::_narrow(obj.in());
  EXPECT_FALSE(factory->UnPublish());
  EXPECT_EQ(second.stop(), 0) << second.log();
}

// ---------------------------------------------------------------------------
// Target objects

// Direct Chebyshev sum c0/2 + sum ck cos(k acos x): independent of the
// server's Clenshaw evaluation.
double direct_sum(const double* c, int degree, double x) {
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
  std::vector<cheby_node> nodes;  // copies for computing expected positions

  bool expected(double t, double xyz[3]) const {
    for (const auto& n : nodes) {
      if (t < n.start_time || t > n.end_time) continue;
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
        same = std::fabs(xyz[a] - want) <= 1e-9 * (1 + std::fabs(want));
      }
      if (same) return true;
    }
    return !covered && !ok;
  }
};

PolyFile write_poly_file(const std::string& path, const std::string& name, int start,
                         int node_seconds, int count, double seed) {
  PolyFile file{path, name, {}};
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  for (int i = 0; i < count; ++i) {
    cheby_node* node =
        make_node(start + i * node_seconds, start + (i + 1) * node_seconds, 3 + i % 5, seed + i);
    file.nodes.push_back(*node);
    *tail = node;
    tail = &node->next;
  }
  mt_cheby store;
  std::vector<char> target(name.begin(), name.end());
  target.push_back('\0');
  char text[] = "end-to-end test";
  int first = start;
  int last = start + count * node_seconds;
  EXPECT_EQ(store.file(CHEBY_WRITE, &std::string(path)[0], target.data(), text, &first, &last,
                       &head),
            CHEBY_OK);
  store.free(&head);
  return file;
}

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
    for (int a = 3; a < 6; ++a) EXPECT_EQ(p[a], 0.0);
  }
  EXPECT_NE(server_->out().find("Creating SAT1 " + sat1_->path + "\n"), std::string::npos);
}

TEST_F(Targets, TimesNoNodeCoversAreNotOk) {
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT1", sat1_->path, &ok);
  ASSERT_TRUE(ok);
  for (double t : {999.999, 5000.5, -1e12, 1e12, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(t);
    CORBA::Boolean good = true;
    Chebychev::position_var p = sat->ComputePosition(t, good);
    EXPECT_FALSE(good);
    expect_all_zero(p.in());
  }
}

TEST_F(Targets, MissingFileGivesAnObjectThatIsNotOk) {
  bool ok = true;
  std::string path = server_->dir() + "/no-such.poly";
  Chebychev::MTCheby_var obj = create("GHOST", path, &ok);
  ASSERT_FALSE(CORBA::is_nil(obj.in()));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(obj->StatusOK());
  EXPECT_EQ(obj->StartTime(), 0);
  EXPECT_EQ(obj->EndTime(), 0);
  CORBA::Boolean good = true;
  Chebychev::position_var p = obj->ComputePosition(1500.0, good);
  EXPECT_FALSE(good);
  expect_all_zero(p.in());
  EXPECT_NE(server_->out().find("Creating GHOST " + path + "\n"), std::string::npos);
}

TEST_F(Targets, NotAPolynomialFileIsNotOk) {
  std::string path = server_->dir() + "/junk.poly";
  cheby_e2e::write_file(path, "this is not a polynomial file");
  bool ok = true;
  Chebychev::MTCheby_var obj = create("JUNK", path, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(obj->StatusOK());
  EXPECT_EQ(obj->StartTime(), 0);
  EXPECT_EQ(obj->EndTime(), 0);
}

TEST_F(Targets, StoredTargetNameIsTheOneEvaluated) {
  bool ok = false;
  // The given name is also a target loaded under another file: the object
  // must still evaluate the name stored in its own file.
  Chebychev::MTCheby_var sat1 = create("SAT1", sat1_->path, &ok);
  ASSERT_TRUE(ok);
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
  EXPECT_FALSE(factory_->UnPublish());
  EXPECT_FALSE(factory_->UnPublish());
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT2", sat2_->path, &ok);
  EXPECT_TRUE(ok);
}

TEST_F(Targets, NilReferenceRaisesBadOperationWithoutARequest) {
  Chebychev::MTCheby_var nil = Chebychev::MTCheby::_nil();
  try {
    nil->StatusOK();
    FAIL() << "no exception";
  } catch (const CORBA::BAD_OPERATION& e) {
    EXPECT_EQ(e.minor(), 0u);
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
  }
  Chebychev::TargetFactory_var nil_factory = Chebychev::TargetFactory::_nil();
  EXPECT_THROW(nil_factory->UnPublish(), CORBA::BAD_OPERATION);
}

TEST_F(Targets, OperationNameWithTheWrongCaseIsBadOperation) {
  bool ok = false;
  Chebychev::MTCheby_var sat = create("SAT1", sat1_->path, &ok);
  for (const char* op : {"computePosition", "COMPUTEPOSITION", "statusOK"}) {
    SCOPED_TRACE(op);
    CORBA::Request_var request = sat->_request(op);
    if (std::strcmp(op, "statusOK") != 0) request->add_in_arg() <<= CORBA::Double(1500.0);
    request->set_return_type(CORBA::_tc_boolean);
    bool bad_operation = false;
    try {
      request->invoke();
      CORBA::Exception* e = request->env()->exception();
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
      unsigned state = 12345u + c;
      for (int i = 0; i < 1000; ++i) {
        state = state * 1103515245u + 12345u;
        const Target& t = targets[(state >> 8) % targets.size()];
        const cheby_node& first = t.file->nodes.front();
        const cheby_node& last = t.file->nodes.back();
        double span = double(last.end_time) - first.start_time;
        double time = first.start_time + span * ((state >> 12) % 100001) / 100000.0;
        try {
          CORBA::Boolean good = false;
          Chebychev::position_var p = t.obj->ComputePosition(time, good);
          const double xyz[3] = {p[0], p[1], p[2]};
          bool right = t.file->is_answer(time, good, xyz) && p[3] == 0.0 && p[4] == 0.0 &&
                       p[5] == 0.0;
          if (!right && wrong++ == 0) {
            std::lock_guard<std::mutex> hold(first_wrong_lock);
            first_wrong = t.file->stored_name + " at " + std::to_string(time) + ": ok " +
                          std::to_string(good) + ", " + std::to_string(xyz[0]) + " " +
                          std::to_string(xyz[1]) + " " + std::to_string(xyz[2]);
          }
        } catch (const CORBA::Exception&) {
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

}  // namespace
