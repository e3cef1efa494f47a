// Hostile and faulty clients of the real cheby-server on loopback: junk and
// malformed GIOP on raw connections, stalled and killed clients, floods of
// short and idle connections, and the memory each CreateCheby costs. Through
// all of it a well-behaved client keeps getting right answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "tests/e2e/giop_wire.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::Bytes;
using cheby_e2e::CdrWriter;
using cheby_e2e::GiopReply;
using cheby_e2e::RawConnection;
using cheby_e2e::ServerProcess;

namespace {

// The bound on every wait for the server to act (close a connection, send a
// reply). It is a limit against hanging forever, not a speed requirement:
// the server closes a connection that has been silent for 30 to 35 s.
const int kWaitSeconds = 90;

// A small polynomial file: four nodes of 1000 s from t = 0, degree 7.
struct Ephemeris {
  std::string path;
  std::vector<cheby_node> nodes;

  // Position at t from a direct Chebyshev sum, independent of the server's
  // Clenshaw evaluation.
  void expected(double t, double xyz[3]) const {
    for (const auto& n : nodes) {
      if (t < n.start_time || t > n.end_time) continue;
      double x = (2 * t - n.start_time - n.end_time) / (n.end_time - n.start_time);
      for (int a = 0; a < 3; ++a) {
        xyz[a] = n.coef[a][0] / 2;
        for (int k = 1; k <= n.degree; ++k) xyz[a] += n.coef[a][k] * std::cos(k * std::acos(x));
      }
      return;
    }
  }
};

Ephemeris write_ephemeris(const std::string& path) {
  Ephemeris e{path, {}};
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  for (int i = 0; i < 4; ++i) {
    cheby_node* n = new cheby_node{};
    n->start_time = 1000 * i;
    n->end_time = 1000 * (i + 1);
    n->degree = 7;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= 7; ++k) n->coef[a][k] = 7000.0 * (a + 1) / (k + 1) - 300.0 * i;
    }
    e.nodes.push_back(*n);
    *tail = n;
    tail = &n->next;
  }
  mt_cheby store;
  char target[] = "HOSTILE";
  char text[] = "hostile clients";
  int start = 0;
  int end = 4000;
  std::string p = path;
  EXPECT_EQ(store.file(CHEBY_WRITE, &p[0], target, text, &start, &end, &head), CHEBY_OK);
  store.free(&head);
  return e;
}

// One ComputePosition checked against the direct sum; false on a wrong
// answer or an exception.
bool answers_right(Chebychev::MTCheby_ptr obj, const Ephemeris& e, double t) {
  try {
    CORBA::Boolean good = false;
    Chebychev::position_var p = obj->ComputePosition(t, good);
    double want[3];
    e.expected(t, want);
    if (!good || p[3] != 0.0 || p[4] != 0.0 || p[5] != 0.0) return false;
    for (int a = 0; a < 3; ++a) {
      if (std::fabs(p[a] - want[a]) > 1e-9 * (1 + std::fabs(want[a]))) return false;
    }
    return true;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

// A well-behaved client that calls ComputePosition on a thread of its own
// until stopped, counting answers and wrong or failed ones.
class Bystander {
 public:
  Bystander(Chebychev::MTCheby_ptr obj, const Ephemeris& e)
      : obj_(Chebychev::MTCheby::_duplicate(obj)), e_(e), thread_([this] { run(); }) {}
  ~Bystander() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int wrong() const { return wrong_; }

  // Waits until the bystander has had n more answers (right or wrong), at
  // most kWaitSeconds: proof that the server serves it now.
  bool answers_again(int n = 5) {
    int target = answered_ + wrong_ + n;
    for (int i = 0; i < kWaitSeconds * 100; ++i) {
      if (answered_ + wrong_ >= target) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void run() {
    unsigned step = 0;
    while (running_) {
      double t = 0.5 + (step++ * 37.25);
      t = std::fmod(t, 4000.0);
      if (answers_right(obj_.in(), e_, t)) {
        ++answered_;
      } else {
        ++wrong_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  Chebychev::MTCheby_var obj_;
  const Ephemeris& e_;
  std::atomic<bool> running_{true};
  std::atomic<int> answered_{0};
  std::atomic<int> wrong_{0};
  std::thread thread_;
};

using cheby_e2e::kMemoryIsMeasurable;

// Resident memory of the server once its thread count has settled: the
// threads of connections just closed still hold their stacks until they
// exit.
long settled_rss_kib(pid_t pid) {
  cheby_e2e::settled_thread_count(pid);
  return cheby_e2e::rss_kib(pid);
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.log();
    ephemeris_ = write_ephemeris(server_.dir() + "/hostile.poly");
    factory_ = server_.factory();
    CORBA::Boolean ok = false;
    target_ = factory_->CreateCheby("HOSTILE", ephemeris_.path.c_str(), ok);
    ASSERT_TRUE(ok) << server_.log();
    ASSERT_TRUE(cheby_e2e::parse_ior(server_.ior(), &port_, &factory_key_)) << server_.ior();
  }
  void TearDown() override {
    EXPECT_TRUE(server_.alive()) << "the server died\n" << server_.log();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
  }

  // A whole CreateCheby request on the factory, as a client ORB sends it.
  Bytes create_request(uint32_t id) {
    CdrWriter w = cheby_e2e::giop_request(id, factory_key_, "CreateCheby");
    w.string("HOSTILE");
    w.string(ephemeris_.path);
    return w.message();
  }
  Bytes unpublish_request(uint32_t id) {
    return cheby_e2e::giop_request(id, factory_key_, "UnPublish").message();
  }

  // The server is alive and a fresh call from the well-behaved client is
  // answered right.
  void expect_serving(const char* after) {
    EXPECT_TRUE(server_.alive()) << after << "\n" << server_.log();
    EXPECT_TRUE(answers_right(target_.in(), ephemeris_, 1234.5)) << after;
  }

  ServerProcess server_;
  Ephemeris ephemeris_;
  Chebychev::TargetFactory_var factory_;
  Chebychev::MTCheby_var target_;
  int port_ = 0;
  Bytes factory_key_;
};

// ---------------------------------------------------------------------------
// Malformed input on raw connections

Bytes giop_header(uint8_t major, uint8_t minor, uint8_t type, uint32_t size) {
  Bytes h = {'G', 'I', 'O', 'P', major, minor, 1, type};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return h;
}

TEST_F(Hostile, JunkAndMalformedMessagesAreDroppedWhileOthersAreServed) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  std::mt19937 random(20240601);
  for (size_t size : {1u, 11u, 12u, 100u, 4096u, 65536u}) {
    Bytes junk(size);
    for (auto& b : junk) b = static_cast<uint8_t>(random());
    cases.push_back({"random bytes, " + std::to_string(size), junk});
  }
  for (size_t cut = 1; cut < 12; cut += 5) {
    Bytes header = unpublish_request(1);
    cases.push_back({"header cut at " + std::to_string(cut),
                     Bytes(header.begin(), header.begin() + cut)});
  }
  Bytes huge = giop_header(1, 0, cheby_e2e::GIOP_REQUEST, 0x7FFFFFF0u);
  huge.resize(huge.size() + 64, 0);
  cases.push_back({"request announcing a 2 GB body", huge});
  Bytes zeros = giop_header(1, 0, cheby_e2e::GIOP_REQUEST, 9000);
  zeros.resize(12 + 9000, 0);
  cases.push_back({"request of 9000 zero bytes", zeros});
  Bytes ahead = giop_header(9, 9, cheby_e2e::GIOP_REQUEST, 16);
  ahead.resize(12 + 16, 0);
  cases.push_back({"GIOP version 9.9", ahead});
  cases.push_back({"message type 42", giop_header(1, 0, 42, 0)});
  Bytes garbled = create_request(7);
  for (size_t i = 24; i < garbled.size(); i += 3) garbled[i] ^= 0xA5;
  cases.push_back({"CreateCheby with a garbled body", garbled});

  // Every case on a connection of its own, all at once; the ones that leave
  // a message unfinished are closed by the idle scan, so the waits overlap.
  Bystander bystander(target_.in(), ephemeris_);
  std::vector<std::unique_ptr<RawConnection>> raw;
  for (const Case& c : cases) {
    raw.emplace_back(new RawConnection(port_));
    ASSERT_TRUE(raw.back()->connected()) << c.name;
    raw.back()->send_all(c.bytes);  // the server may close before taking it all
    EXPECT_TRUE(bystander.answers_again()) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(raw[i]->closed_by_peer_within(kWaitSeconds)) << cases[i].name;
  }
  // Clients that send a header cut short and go away.
  for (size_t cut = 1; cut < 12; ++cut) {
    RawConnection gone(port_);
    Bytes header = unpublish_request(1);
    gone.send_some(header.data(), cut);
  }
  EXPECT_TRUE(bystander.answers_again());
  bystander.stop();
  EXPECT_GT(bystander.answered(), 0);
  EXPECT_EQ(bystander.wrong(), 0);
  expect_serving("after malformed input");
}

// The server's own message limit: room for 10,000 states and their oks.
const size_t kMessageLimit = 494096;

TEST_F(Hostile, MessagesOverTheSizeLimitAreRefused) {
  // Well-formed CreateCheby requests whose source string makes them larger
  // than the message limit are refused without reaching the servant. Under
  // the limit the same request is served (and refused by the servant for
  // its length: ok false).
  struct Case {
    const char* name;
    size_t source_length;
    bool served;
  } cases[] = {
      {"source 1000 bytes under the limit", kMessageLimit - 1000, true},
      {"source 1000 bytes over the limit", kMessageLimit + 1000, false},
      {"4 MB source", 4u << 20, false},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdrWriter w = cheby_e2e::giop_request(id, factory_key_, "CreateCheby");
    w.string("HOSTILE");
    w.string(std::string(c.source_length, 'x'));
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.send_all(w.message());  // the server may close before taking it all
    GiopReply reply = cheby_e2e::parse_reply(raw.read_message(kWaitSeconds));
    if (c.served) {
      ASSERT_TRUE(reply.ok);
      EXPECT_EQ(reply.status, cheby_e2e::REPLY_NO_EXCEPTION);
    } else {
      // The connection is dropped, or a system exception comes back.
      EXPECT_TRUE(!reply.ok || reply.status == cheby_e2e::REPLY_SYSTEM_EXCEPTION)
          << reply.status;
      EXPECT_TRUE(raw.closed_by_peer_within(kWaitSeconds));
    }
    ++id;
  }
  EXPECT_NE(server_.out().find(std::string(kMessageLimit - 1000, 'x')), std::string::npos)
      << "the request under the limit did not reach the servant";
  EXPECT_EQ(server_.out().find(std::string(kMessageLimit, 'x')), std::string::npos)
      << "an oversized request reached the servant";
  expect_serving("after oversized messages");
}

TEST_F(Hostile, StateRequestsWithLyingSequencesAreRefused) {
  // ComputeStates requests whose time sequence claims more elements than
  // the message holds: 2^32 - 1 or 2^31 of them, or 1000 with the message
  // ending after 10. Each is answered with MARSHAL and the server goes on
  // serving; 2^31 doubles are 2^34 bytes, which the ORB's own check takes
  // for 0.
  CORBA::String_var ior = cheby_e2e::client_orb()->object_to_string(target_.in());
  int port = 0;
  Bytes target_key;
  ASSERT_TRUE(cheby_e2e::parse_ior(ior.in(), &port, &target_key));
  struct Case {
    const char* name;
    uint32_t claimed;
    int sent;
  } cases[] = {
      {"2^32 - 1 times claimed, 3 sent", 0xFFFFFFFFu, 3},
      {"2^31 times claimed, none sent", 0x80000000u, 0},
      {"1000 times claimed, message ends after 10", 1000, 10},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdrWriter w = cheby_e2e::giop_request(id++, target_key, "ComputeStates");
    w.ulong(c.claimed);
    for (int i = 0; i < c.sent; ++i) w.float64(100.0 * i);
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send_all(w.message());
    // The claimed length is refused before anything is allocated for it,
    // with a MARSHAL reply.
    GiopReply reply = cheby_e2e::parse_reply(raw.read_message(kWaitSeconds));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, cheby_e2e::REPLY_SYSTEM_EXCEPTION);
    EXPECT_EQ(reply.exception_id, "IDL:omg.org/CORBA/MARSHAL:1.0");
    expect_serving(c.name);
  }
  // A well-formed request on the same path is answered: 2 states, ok.
  CdrWriter w = cheby_e2e::giop_request(id, target_key, "ComputeStates");
  w.ulong(2);
  w.float64(10.0);
  w.float64(3999.0);
  w.octet(1);
  RawConnection raw(port);
  ASSERT_TRUE(raw.send_all(w.message()));
  GiopReply reply = cheby_e2e::parse_reply(raw.read_message(kWaitSeconds));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, cheby_e2e::REPLY_NO_EXCEPTION);
}

TEST_F(Hostile, UnknownObjectKeyIsObjectNotExistAndTheConnectionGoesOn) {
  RawConnection raw(port_);
  ASSERT_TRUE(raw.connected());
  // The hand-made request reaches the factory: UnPublish answers false.
  ASSERT_TRUE(raw.send_all(unpublish_request(1)));
  GiopReply first = cheby_e2e::parse_reply(raw.read_message(kWaitSeconds));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.request_id, 1u);
  EXPECT_EQ(first.status, cheby_e2e::REPLY_NO_EXCEPTION);

  const Bytes unknown_keys[] = {
      Bytes{'n', 'o', '-', 's', 'u', 'c', 'h'},
      Bytes{},
      Bytes(200, 0xFF),
      [this] {
        Bytes k = factory_key_;
        k.back() ^= 1;
        return k;
      }(),
  };
  uint32_t id = 2;
  for (const Bytes& key : unknown_keys) {
    SCOPED_TRACE(key.size());
    ASSERT_TRUE(raw.send_all(cheby_e2e::giop_request(id, key, "StatusOK").message()));
    GiopReply reply = cheby_e2e::parse_reply(raw.read_message(kWaitSeconds));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.request_id, id);
    EXPECT_EQ(reply.status, cheby_e2e::REPLY_SYSTEM_EXCEPTION);
    EXPECT_EQ(reply.exception_id, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0");
    ++id;
  }
  // Same connection, known object again.
  ASSERT_TRUE(raw.send_all(unpublish_request(id)));
  GiopReply last = cheby_e2e::parse_reply(raw.read_message(kWaitSeconds));
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.status, cheby_e2e::REPLY_NO_EXCEPTION);
  expect_serving("after unknown object keys");
}

// ---------------------------------------------------------------------------
// Stalled clients

TEST_F(Hostile, StalledAndSilentClientsAreTimedOut) {
  Bystander bystander(target_.in(), ephemeris_);
  Bytes request = create_request(1);
  struct Case {
    const char* name;
    size_t sent;
  } cases[] = {
      {"connected, sent nothing", 0},
      {"half the header", 6},
      {"header and half the body", 12 + (request.size() - 12) / 2},
      {"all but the last byte", request.size() - 1},
  };
  // All stall at once, so one wait covers them.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const Case& c : cases) {
    stalled.emplace_back(new RawConnection(port_));
    ASSERT_TRUE(stalled.back()->send_some(request.data(), c.sent)) << c.name;
  }
  // One more sends its request a byte per second, far slower than the
  // 30 s the server allows a connection to go without a whole message.
  std::atomic<bool> trickle_cut{false};
  std::thread trickle([&] {
    RawConnection slow(port_);
    for (size_t i = 0; i < request.size() && i < size_t(kWaitSeconds); ++i) {
      if (!slow.send_some(&request[i], 1)) {
        trickle_cut = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  EXPECT_TRUE(bystander.answers_again()) << "stalled requests block others";
  for (size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(stalled[i]->closed_by_peer_within(kWaitSeconds)) << cases[i].name;
  }
  trickle.join();
  EXPECT_TRUE(trickle_cut) << "a request sent a byte per second was never cut off";
  EXPECT_TRUE(bystander.answers_again());
  bystander.stop();
  EXPECT_EQ(bystander.wrong(), 0);
  expect_serving("after stalled requests");
}

// ---------------------------------------------------------------------------
// Floods of connections and the server's memory

TEST_F(Hostile, ShortAndIdleConnectionsLeaveMemoryBounded) {
  Bystander bystander(target_.in(), ephemeris_);
  // One round: 150 clients connect and stay silent (more than the 64
  // connections served by a thread each), then 500 connections come and
  // go, every other one after a whole request and its reply, while the
  // silent ones are still there.
  auto round = [&] {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 150; ++i) {
      idle.emplace_back(new RawConnection(port_));
      ASSERT_TRUE(idle.back()->connected());
    }
    // The quick connections start once the server has taken in the silent
    // ones (its thread count is steady): what is measured is the flood
    // beside them, not omniORB's switch to its thread pool past 64
    // connections, during which a request on a brand-new connection was
    // seen to go unanswered (see README, Reliability).
    cheby_e2e::settled_thread_count(server_.pid());
    for (int i = 0; i < 500; ++i) {
      RawConnection quick(port_);
      ASSERT_TRUE(quick.connected()) << "connection " << i;
      if (i % 2 == 0) {
        ASSERT_TRUE(quick.send_all(unpublish_request(i)));
        GiopReply reply = cheby_e2e::parse_reply(quick.read_message(kWaitSeconds));
        ASSERT_TRUE(reply.ok) << "connection " << i;
        EXPECT_EQ(reply.status, cheby_e2e::REPLY_NO_EXCEPTION);
      }
    }
    EXPECT_TRUE(bystander.answers_again()) << "with idle clients connected";
  };
  round();  // warm-up: thread stacks, pools and caches reach their size
  ASSERT_FALSE(HasFatalFailure());
  long before = settled_rss_kib(server_.pid());
  const int kRounds = 4;
  for (int r = 0; r < kRounds; ++r) {
    round();
    ASSERT_FALSE(HasFatalFailure());
  }
  long after = settled_rss_kib(server_.pid());
  std::printf("server VmRSS after a warm-up round: %ld KiB; after %d more rounds "
              "(%d connections, %d requests, %d idle clients): %ld KiB\n",
              before, kRounds, kRounds * 650, kRounds * 250, kRounds * 150, after);
  ASSERT_GT(before, 0);
  // A leak of 1 KiB per connection would add 2.6 MiB here.
  if (kMemoryIsMeasurable) {
    EXPECT_LT(after - before, 2048) << "server memory grows with connections";
  }
  bystander.stop();
  EXPECT_GT(bystander.answered(), 0);
  EXPECT_EQ(bystander.wrong(), 0);
  expect_serving("after the connection flood");
}

// ---------------------------------------------------------------------------
// Clients killed mid-request

// Forks a child that connects, sends bytes, tells the parent through a pipe
// and waits to be killed; kills it once the bytes are out. The child makes
// only system calls: the test process has ORB threads.
void kill_after_sending(int port, const Bytes& bytes) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    close(ready[0]);
    RawConnection raw(port);
    char sent = raw.send_all(bytes) ? 1 : 0;
    if (write(ready[1], &sent, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char sent = 0;
  EXPECT_EQ(read(ready[0], &sent, 1), 1);
  EXPECT_EQ(sent, 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(Hostile, ClientsKilledMidRequestLeaveTheServerServing) {
  Bytes whole = create_request(1);
  Bytes half(whole.begin(), whole.begin() + whole.size() / 2);
  Bytes two = whole;  // a reply on its way and a second request half sent
  two.insert(two.end(), half.begin(), half.end());
  for (int i = 0; i < 5; ++i) {
    kill_after_sending(port_, whole);
    kill_after_sending(port_, half);
    kill_after_sending(port_, two);
    ASSERT_FALSE(HasFatalFailure());
    expect_serving("after killing raw clients");
  }

  // A real client streaming states (975,610 times in batches: it runs long
  // enough to be killed midway), killed while it runs. "s:4000" is 4000
  // seconds; 4000 alone would be a year.
  for (int i = 0; i < 5; ++i) {
    std::string out = server_.dir() + "/client.out";
    pid_t pid = cheby_e2e::spawn({CHEBY_CLIENT_PATH, server_.ior_path(), "HOSTILE",
                                  ephemeris_.path, "--from", "0", "--to", "s:4000",
                                  "--step", "0.0041"},
                                 {}, out, server_.dir() + "/client.err");
    ASSERT_GT(pid, 0);
    bool streaming = false;
    for (int w = 0; w < kWaitSeconds * 100 && !streaming; ++w) {
      streaming = cheby_e2e::read_file(out).size() > 8192;
      if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(streaming) << cheby_e2e::read_file(server_.dir() + "/client.err");
    EXPECT_TRUE(WIFSIGNALED(status)) << "the client finished before it was killed";
    expect_serving("after killing a streaming client");
  }
}

// ---------------------------------------------------------------------------
// CreateCheby storms

TEST_F(Hostile, CreateChebyStormKeepsMemoryFlat) {
  // Four clients at once repeat CreateCheby of one unchanged file, and of
  // a file that does not exist: every call must get the object already
  // made, and the server must keep nothing per call.
  const std::string missing = server_.dir() + "/missing.poly";
  auto storm = [&](int calls_per_client) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < calls_per_client; ++i) {
          const bool fail = (i + c) % 2 == 1;
          CORBA::Boolean ok = fail;
          try {
            Chebychev::MTCheby_var obj = factory_->CreateCheby(
                "HOSTILE", fail ? missing.c_str() : ephemeris_.path.c_str(), ok);
            if (ok == fail || (!fail && !obj->_is_equivalent(target_.in()))) ++wrong;
          } catch (const CORBA::Exception&) {
            ++wrong;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    return wrong.load();
  };
  EXPECT_EQ(storm(250), 0);  // warm-up: pools and caches reach their size
  Bystander bystander(target_.in(), ephemeris_);
  long before = settled_rss_kib(server_.pid());
  const int kCalls = 10000;
  EXPECT_EQ(storm(kCalls / 4), 0) << "a call got another object, or a wrong ok";
  long after = settled_rss_kib(server_.pid());
  ASSERT_GT(before, 0);
  std::printf("server VmRSS before %d CreateCheby calls (half of a 4-node file, half of a "
              "missing file): %ld KiB, after: %ld KiB\n",
              kCalls, before, after);
  // One node list and one object serve every call: 10,000 copies of the
  // file's nodes alone would be 26 MB, 10,000 servants several MB.
  if (kMemoryIsMeasurable) {
    EXPECT_LT(after - before, 2048) << "server memory grows with CreateCheby calls";
  }
  bystander.stop();
  EXPECT_GT(bystander.answered(), 0);
  EXPECT_EQ(bystander.wrong(), 0);
  expect_serving("after 11000 CreateCheby calls");
}

}  // namespace
