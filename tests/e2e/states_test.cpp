// States with velocity from the real cheby-server over loopback: every
// target object is an MTChebyStates, ComputeStates answers bit for bit what
// ComputeState answers one time at a time, velocities match the derivative
// of the series, the batch limit holds, and the message size limit follows
// the operator's -ORBgiopMaxMsgSize.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ServerProcess;

namespace {

// The largest batch that ComputeStates is expected to serve. One more time than this is expected
// to raise BAD_PARAM, and the message-size test builds its largest batch from it.
const CORBA::ULong kMaxTimes = 10000;

// Two nodes over [0, 400] and [400, 1000], degree 9, with coefficients that
// make every term count.
struct Track {
  // The file that write_track wrote, which is passed to the server's factory.
  std::string path;
  // Copies of the written nodes, kept so that velocity can be computed locally without asking the
  // server.
  std::vector<cheby_node> nodes;

  // Returns the first node whose closed interval holds t. At the shared boundary 400, node [0,
  // 400] wins because it was pushed first. Returns nullptr outside [0, 1000].
  const cheby_node* covering(double t) const {
    for (const auto& n : nodes) {
      if (t >= n.start_time && t <= n.end_time) return &n;
    }
    return nullptr;
  }
  // Velocity at t, from d/dt T_k(x) = k U_{k-1}(x) dx/dt with
  // U_{k-1}(cos q) = sin(k q) / sin(q): independent of the server's
  // derivative recurrence. t must lie strictly inside a node.
  void velocity(double t, double v[3]) const {
    const cheby_node& n = *covering(t);
    double span = n.end_time - n.start_time;
    // Maps t onto [-1, 1]. For example, t = 250 in [0, 400] gives x = (500 - 400) / 400 = 0.25.
    double x = (2 * t - n.start_time - n.end_time) / span;
    // For interior t, q lies strictly inside (0, pi), so sin(q) is nonzero. At a node's ends
    // sin(q) is 0, which is why t must be strictly inside.
    double q = std::acos(x);
    for (int a = 0; a < 3; ++a) {
      v[a] = 0;
      // The sum starts at k = 1 because T_0 is constant and adds nothing to the derivative.
      for (int k = 1; k <= n.degree; ++k) v[a] += n.coef[a][k] * k * std::sin(k * q) / std::sin(q);
      // The factor 2 / span is dx/dt, which converts the derivative in x into one per second.
      v[a] *= 2 / span;
    }
  }
};

// Builds a two-node list of degree 9 and keeps copies in the Track. It writes the list with
// CHEBY_WRITE through mt_cheby::file, then frees it, so the returned Track owns no list memory.
Track write_track(const std::string& path) {
  Track track{path, {}};
  // These bounds give nodes [0, 400] and [400, 1000].
  const int bounds[] = {0, 400, 1000};
  cheby_node* head = nullptr;
  // tail always points at the last next field, so nodes are appended in order and head ends up as
  // [0, 400].
  cheby_node** tail = &head;
  for (int i = 0; i < 2; ++i) {
    cheby_node* n = new cheby_node{};
    n->start_time = bounds[i];
    n->end_time = bounds[i + 1];
    n->degree = 9;
    for (int a = 0; a < 3; ++a) {
      // Signs alternate with k, and magnitudes fall as 1 / (1 + k^2). For example, a = 0, i = 0, k
      // = 3 gives 6500 / 10 * -1 = -650. The base value differs per axis and per node, so each
      // axis and node has its own series.
      for (int k = 0; k <= 9; ++k) n->coef[a][k] = (6500.0 + 100 * a - 40 * i) / (1 + k * k) * (k % 2 ? -1 : 1);
    }
    // The copy is taken before the next node is linked, so its next field stays null.
    track.nodes.push_back(*n);
    *tail = n;
    tail = &n->next;
  }
  mt_cheby store;
  char target[] = "TRACK";
  char text[] = "states test";
  int start = 0, end = 1000;
  // Copied because file takes a non-const char*.
  std::string p = path;
  EXPECT_EQ(store.file(CHEBY_WRITE, &p[0], target, text, &start, &end, &head), CHEBY_OK);
  // The list built here is released; track.nodes holds independent copies.
  store.free(&head);
  return track;
}

// Asks the server's factory for target "TRACK" backed by path, then narrows the result. The caller
// owns the returned reference, which is nil if narrowing fails.
Chebychev::MTChebyStates_ptr create_states(ServerProcess& server, const std::string& path) {
  Chebychev::TargetFactory_var factory = server.factory();
  CORBA::Boolean ok = false;
  Chebychev::MTCheby_var object = factory->CreateCheby("TRACK", path.c_str(), ok);
  EXPECT_TRUE(ok);
  return Chebychev::MTChebyStates::_narrow(object.in());
}

Chebychev::StateList* states_at(Chebychev::MTChebyStates_ptr target, std::vector<double> times,
                                bool with_velocity, Chebychev::OkList_var* ok) {
  // The sequence constructor sets only the maximum; length() must then be set before elements are
  // assigned.
  Chebychev::TimeList list(static_cast<CORBA::ULong>(times.size()));
  list.length(static_cast<CORBA::ULong>(times.size()));
  for (size_t i = 0; i < times.size(); ++i) list[static_cast<CORBA::ULong>(i)] = times[i];
  // ok->out() drops any list the _var held from an earlier call, so one OkList_var can be reused
  // across calls.
  return target->ComputeStates(list, with_velocity, ok->out());
}

class States : public ::testing::Test {
 protected:
  // One server process and one target serve every test in the States suite.
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    ASSERT_TRUE(server_->start()) << server_->log();
    // The track file lives in the server's own directory.
    track_ = new Track(write_track(server_->dir() + "/track.poly"));
    target_ = create_states(*server_, track_->path);
  }
  static void TearDownTestSuite() {
    // The object reference is released before the server stops.
    CORBA::release(target_);
    EXPECT_EQ(server_->stop(), 0) << server_->log();
    delete server_;
    delete track_;
  }

  static ServerProcess* server_;
  static Track* track_;
  static Chebychev::MTChebyStates_ptr target_;
};

ServerProcess* States::server_ = nullptr;
Track* States::track_ = nullptr;
// Starts as nil so that releasing it in TearDownTestSuite does nothing if setup stopped early.
Chebychev::MTChebyStates_ptr States::target_ = Chebychev::MTChebyStates::_nil();

TEST_F(States, EveryTargetObjectIsAnMTChebyStates) {
  ASSERT_FALSE(CORBA::is_nil(target_));
  // Also one whose source cannot be loaded.
  Chebychev::TargetFactory_var factory = server_->factory();
  // Starts true so the expectation below shows that the factory set it to false.
  CORBA::Boolean ok = true;
  Chebychev::MTCheby_var missing = factory->CreateCheby("NONE", "/no/such/file", ok);
  EXPECT_FALSE(ok);
  // Even a target whose file failed to load is expected to report the MTChebyStates interface.
  EXPECT_TRUE(missing->_is_a("IDL:Chebychev/MTChebyStates:1.0"));
  Chebychev::MTChebyStates_var states = Chebychev::MTChebyStates::_narrow(missing.in());
  ASSERT_FALSE(CORBA::is_nil(states.in()));
  CORBA::Boolean good = true;
  // Starts true, and the call is expected to clear it and return six zeros.
  Chebychev::position_var p = states->ComputeState(10.0, good);
  EXPECT_FALSE(good);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(p[k], 0.0);
}

TEST_F(States, BatchEqualsSingleCallsBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Covered times in both nodes and on their shared boundary, interleaved
  // with times that must fail: outside the coverage, outside 32-bit
  // seconds, and not numbers.
  std::vector<double> times = {0.0,  123.456, 400.0, -0.5,  999.999, 1000.0, 1000.5, nan,
                               17.25, inf,    -inf,  4e9,   -3e9,    2147483648.0, 650.0,
                               -2147483649.0, 1e300, 399.9999, 400.0001};
  // Adds 200 grid times from 0 to 997.5, all covered, with none landing on a node boundary.
  for (int i = 0; i < 200; ++i) times.push_back(i * 5.013);
  Chebychev::OkList_var ok_vel, ok_pos;
  // The same list is asked for twice, once with velocity and once without, so each batch answer
  // can be matched against single calls.
  Chebychev::StateList_var with = states_at(target_, times, true, &ok_vel);
  Chebychev::StateList_var without = states_at(target_, times, false, &ok_pos);
  ASSERT_EQ(with->length(), times.size());
  ASSERT_EQ(ok_vel->length(), times.size());
  ASSERT_EQ(without->length(), times.size());
  ASSERT_EQ(ok_pos->length(), times.size());
  int good = 0;
  for (CORBA::ULong i = 0; i < times.size(); ++i) {
    SCOPED_TRACE("time " + std::to_string(times[i]));
    CORBA::Boolean single_ok = false;
    Chebychev::position_var single = target_->ComputeState(times[i], single_ok);
    CORBA::Boolean position_ok = false;
    Chebychev::position_var position = target_->ComputePosition(times[i], position_ok);
    // Coverage is the closed interval [0, 1000]. NaN fails both comparisons, so it counts as
    // uncovered.
    bool covered = times[i] >= 0 && times[i] <= 1000;
    EXPECT_EQ(single_ok, covered);
    EXPECT_EQ(ok_vel[i], single_ok);
    EXPECT_EQ(ok_pos[i], single_ok);
    EXPECT_EQ(position_ok, single_ok);
    // memcmp compares bits, so even a -0.0 against 0.0 difference or a differing NaN payload would
    // fail. This is what "bit for bit" means here.
    EXPECT_EQ(std::memcmp(&with[i][0], &single[0], 6 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&without[i][0], &position[0], 6 * sizeof(double)), 0);
    // The position-only batch must carry exactly the same positions as the full state.
    EXPECT_EQ(std::memcmp(&without[i][0], &single[0], 3 * sizeof(double)), 0);
    // Velocity slots are zero whenever velocity was not requested, covered or not.
    for (int k = 3; k < 6; ++k) EXPECT_EQ(without[i][k], 0.0);
    if (!single_ok) {
      for (int k = 0; k < 6; ++k) EXPECT_EQ(single[k], 0.0);
    }
    good += single_ok;
  }
  // The 200 grid times plus at least one listed covered time. The list holds nine covered times,
  // including 0, 400, 1000, and the times just either side of 400.
  EXPECT_GT(good, 200);
}

TEST_F(States, VelocityIsTheDerivativeOfThePosition) {
  // Every time is at least 0.7 s from a node bound. This keeps acos away from plus or minus 1 and
  // keeps t plus or minus h inside the same node.
  const double times[] = {0.7, 133.3, 250.0, 399.0, 401.5, 555.5, 777.0, 999.1};
  for (double t : times) {
    SCOPED_TRACE("time " + std::to_string(t));
    CORBA::Boolean ok = false;
    Chebychev::position_var s = target_->ComputeState(t, ok);
    ASSERT_TRUE(ok);
    double want[3];
    track_->velocity(t, want);
    for (int a = 0; a < 3; ++a) {
      // The tolerance is relative to the expected magnitude, with a floor of 1e-10 near zero.
      EXPECT_NEAR(s[3 + a], want[a], 1e-10 * (1 + std::fabs(want[a]))) << "axis " << a;
    }
    // And a central difference of the served positions agrees to its own
    // accuracy (within the node: h keeps both sides inside).
    const double h = 1e-3;
    CORBA::Boolean ok1 = false, ok2 = false;
    Chebychev::position_var before = target_->ComputePosition(t - h, ok1);
    Chebychev::position_var after = target_->ComputePosition(t + h, ok2);
    ASSERT_TRUE(ok1 && ok2);
    for (int a = 0; a < 3; ++a) {
      double difference = (after[a] - before[a]) / (2 * h);
      EXPECT_NEAR(s[3 + a], difference, 1e-4 * (1 + std::fabs(want[a]))) << "axis " << a;
    }
  }
}

TEST_F(States, TenThousandTimesAreServedAndOneMoreIsRefused) {
  // The times run from 0 to 999.9 in 0.1 s steps, all covered.
  std::vector<double> times(kMaxTimes);
  for (CORBA::ULong i = 0; i < kMaxTimes; ++i) times[i] = i * 0.1;
  Chebychev::OkList_var ok;
  Chebychev::StateList_var states = states_at(target_, times, true, &ok);
  ASSERT_EQ(states->length(), kMaxTimes);
  CORBA::Boolean last_ok = false;
  Chebychev::position_var last = target_->ComputeState(times.back(), last_ok);
  // The last entry is checked so that a truncated batch cannot pass.
  EXPECT_TRUE(ok[kMaxTimes - 1]);
  EXPECT_EQ(std::memcmp(&states[kMaxTimes - 1][0], &last[0], 6 * sizeof(double)), 0);

  // The list now holds kMaxTimes + 1 entries.
  times.push_back(5.0);
  try {
    Chebychev::StateList_var refused = states_at(target_, times, true, &ok);
    ADD_FAILURE() << "10,001 times were served";
  } catch (const CORBA::BAD_PARAM& e) {
    // The refusal is expected to carry minor code 0 and to report that the call did not run.
    EXPECT_EQ(e.minor(), 0u);
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
  }
  // An empty list is an empty answer.
  Chebychev::StateList_var none = states_at(target_, {}, true, &ok);
  EXPECT_EQ(none->length(), 0u);
  EXPECT_EQ(ok->length(), 0u);
}

TEST(StatesMessageSize, OperatorsLimitOverridesTheServersOwn) {
  // The server's own limit takes the largest batch; an operator's smaller
  // -ORBgiopMaxMsgSize is obeyed: the same batch is then refused by the
  // ORB, while small batches are still served.
  struct Case {
    const char* name;
    std::vector<std::string> orb_args;
    bool largest_served;
  } cases[] = {
      {"server's own limit", {"-ORBendPoint", "giop:tcp:127.0.0.1:"}, true},
      {"operator's 64 KiB", {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBgiopMaxMsgSize", "65536"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_TRUE(server.start(c.orb_args)) << server.log();
    Track track = write_track(server.dir() + "/track.poly");
    Chebychev::MTChebyStates_var target = create_states(server, track.path);
    ASSERT_FALSE(CORBA::is_nil(target.in()));
    // All times are at 500 in the second node, so the batch size alone decides whether the message
    // fits.
    std::vector<double> times(kMaxTimes, 500.0);
    Chebychev::OkList_var ok;
    bool served = false;
    try {
      Chebychev::StateList_var states = states_at(target.in(), times, true, &ok);
      // Counts as served only if the reply is complete and its last entry succeeded.
      served = states->length() == kMaxTimes && ok[kMaxTimes - 1];
    } catch (const CORBA::SystemException& e) {
      // Any system exception, from the ORB or the server, counts as refused.
      served = false;
    }
    EXPECT_EQ(served, c.largest_served);
    // A 100-time batch must still succeed under the smaller limit.
    Chebychev::StateList_var small = states_at(target.in(), std::vector<double>(100, 500.0), true, &ok);
    EXPECT_TRUE(ok[99]);
    // A refused batch must not take the server down.
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

}  // namespace
