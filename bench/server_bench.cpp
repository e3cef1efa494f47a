// Round trips to the real cheby-server on loopback against the same calls
// to a trivial servant (no lock, no evaluation) in another process that runs
// the same ORB with the server's own ORB settings:
//   - ComputePosition from 1 and from 8 client threads;
//   - ComputeStates of kBatch times per call (with velocity, and for the
//     server also without) from one client, whose states per second set
//     against ComputePosition's calls per second from one client give what
//     batching gains.
// The server benchmarks also report the server process's CPU time per
// position or state (server_cpu_ns, from /proc/PID/stat over the run; one
// client thread only).
//
//   server_bench [benchmark options]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "polynomial/mt_cheby.h"
#include "server/orb_settings.h"
#include "tests/e2e/server_fixture.h"

namespace {

// The trivial servant: answers every operation at once.
class NullCheby : public POA_Chebychev::MTChebyStates {
 public:
  Chebychev::position_slice* ComputePosition(CORBA::Double, CORBA::Boolean& ok) override {
    Chebychev::position_slice* p = Chebychev::position_alloc();
    for (int i = 0; i < 6; ++i) p[i] = 0.0;
    ok = true;
    return p;
  }
  Chebychev::position_slice* ComputeState(CORBA::Double time, CORBA::Boolean& ok) override {
    return ComputePosition(time, ok);
  }
  Chebychev::StateList* ComputeStates(const Chebychev::TimeList& times, CORBA::Boolean,
                                      Chebychev::OkList_out ok) override {
    const CORBA::ULong n = times.length();
    Chebychev::StateList* states = new Chebychev::StateList(n);
    states->length(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
      for (int k = 0; k < 6; ++k) (*states)[i][k] = 0.0;
    }
    ok = new Chebychev::OkList(n);
    ok->length(n);
    for (CORBA::ULong i = 0; i < n; ++i) ok[i] = true;
    return states;
  }
  CORBA::Long StartTime() override { return 0; }
  CORBA::Long EndTime() override { return 0; }
  CORBA::Boolean StatusOK() override { return true; }
};

int run_null_server(int argc, char** argv, const char* ior_file) {
  server_orb_options options(argc, argv);
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4", options.table());
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
  PortableServer::Servant_var<NullCheby> servant(new NullCheby);
  PortableServer::ObjectId_var id = poa->activate_object(servant.in());
  poa->the_POAManager()->activate();
  CORBA::Object_var ref = poa->id_to_reference(id.in());
  CORBA::String_var ior = orb->object_to_string(ref.in());
  std::string temp = std::string(ior_file) + ".tmp";
  cheby_e2e::write_file(temp, std::string(ior.in()) + "\n");
  std::rename(temp.c_str(), ior_file);
  orb->run();
  return 0;
}

Chebychev::MTChebyStates_ptr server_target = Chebychev::MTChebyStates::_nil();
Chebychev::MTChebyStates_ptr null_target = Chebychev::MTChebyStates::_nil();
pid_t server_pid = -1;
pid_t null_pid = -1;
const double kStart = 1000000.0;
const int kNodes = 100;
const int kNodeSeconds = 600;
const CORBA::ULong kBatch = 1000;

// CPU time (user and system) that process pid has used, in ns.
double cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');  // the command name may hold spaces
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

// Measures the server process's CPU over a benchmark run; reports it per
// item when one client thread drives the server.
class ServerCpu {
 public:
  ServerCpu(benchmark::State& state, pid_t pid)
      : state_(state), pid_(pid), start_(state.threads() == 1 ? cpu_ns(pid) : 0) {}
  void report(int64_t items) {
    if (state_.threads() != 1 || items == 0) return;
    state_.counters["server_cpu_ns"] = (cpu_ns(pid_) - start_) / double(items);
  }

 private:
  benchmark::State& state_;
  pid_t pid_;
  double start_;
};

void round_trips(benchmark::State& state, Chebychev::MTCheby_ptr target, pid_t pid) {
  double t = kStart + state.thread_index() * 97.0;
  long failures = 0;
  ServerCpu cpu(state, pid);
  for (auto _ : state) {
    CORBA::Boolean ok = false;
    Chebychev::position_var p = target->ComputePosition(t, ok);
    failures += !ok;
    t += 13.0;
    if (t > kStart + kNodes * kNodeSeconds) t = kStart;
  }
  state.SetItemsProcessed(state.iterations());
  cpu.report(state.iterations());
  if (failures != 0) state.SkipWithError("ComputePosition answered ok false");
}

// kBatch times per call, spread over the whole coverage (every node is
// visited in each batch) and moved on by a little each call.
void batches(benchmark::State& state, Chebychev::MTChebyStates_ptr target, pid_t pid,
             bool with_velocity) {
  Chebychev::TimeList times(kBatch);
  times.length(kBatch);
  const double stride = double(kNodes * kNodeSeconds) / kBatch;
  double offset = 0.0;
  long failures = 0;
  ServerCpu cpu(state, pid);
  for (auto _ : state) {
    for (CORBA::ULong i = 0; i < kBatch; ++i) times[i] = kStart + offset + i * stride;
    Chebychev::OkList_var ok;
    Chebychev::StateList_var states = target->ComputeStates(times, with_velocity, ok.out());
    for (CORBA::ULong i = 0; i < ok->length(); ++i) failures += !ok[i];
    failures += states->length() != kBatch;
    offset = offset + 0.37 < stride ? offset + 0.37 : 0.0;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.report(state.iterations() * kBatch);
  if (failures != 0) state.SkipWithError("ComputeStates answered ok false");
}

void BM_ComputePosition_Server(benchmark::State& state) {
  round_trips(state, server_target, server_pid);
}
void BM_ComputePosition_NullServant(benchmark::State& state) {
  round_trips(state, null_target, null_pid);
}
void BM_ComputeStates1000_Server(benchmark::State& state) {
  batches(state, server_target, server_pid, true);
}
void BM_ComputeStates1000_NoVelocity_Server(benchmark::State& state) {
  batches(state, server_target, server_pid, false);
}
void BM_ComputeStates1000_NullServant(benchmark::State& state) {
  batches(state, null_target, null_pid, true);
}

BENCHMARK(BM_ComputePosition_NullServant)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ComputePosition_Server)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ComputeStates1000_NullServant)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ComputeStates1000_Server)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ComputeStates1000_NoVelocity_Server)->Threads(1)->UseRealTime()->MinTime(2.0);

// A polynomial file of kNodes nodes of degree 12 for target BENCH.
std::string write_bench_file(const std::string& dir) {
  cheby_node* head = nullptr;
  cheby_node** tail = &head;
  for (int i = 0; i < kNodes; ++i) {
    cheby_node* node = new cheby_node{};
    node->start_time = int(kStart) + i * kNodeSeconds;
    node->end_time = node->start_time + kNodeSeconds;
    node->degree = 12;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= 12; ++k) node->coef[a][k] = 1000.0 / (k + 1) + a + i;
    }
    *tail = node;
    tail = &node->next;
  }
  std::string path = dir + "/bench.poly";
  mt_cheby store;
  char target[] = "BENCH";
  char text[] = "benchmark";
  int start = int(kStart), end = int(kStart) + kNodes * kNodeSeconds;
  cheby_error err = store.file(CHEBY_WRITE, &path[0], target, text, &start, &end, &head);
  store.free(&head);
  return err == CHEBY_OK ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--null-server") == 0) {
    return run_null_server(argc, argv, argv[2]);
  }

  cheby_e2e::ServerProcess server;
  if (!server.start()) {
    std::fprintf(stderr, "server_bench: cheby-server did not start\n%s", server.log().c_str());
    return 1;
  }
  std::string null_ior = server.dir() + "/null.ior";
  // The same endpoint as the server's; the ORB settings are the server's
  // own through server_orb_options.
  null_pid = cheby_e2e::spawn({"/proc/self/exe", "--null-server", null_ior, "-ORBendPoint",
                               "giop:tcp:127.0.0.1:"},
                              {}, server.dir() + "/null.out", server.dir() + "/null.err");
  server_pid = server.pid();
  for (int i = 0; i < 3000 && access(null_ior.c_str(), F_OK) != 0; ++i) usleep(10000);

  std::string file = write_bench_file(server.dir());
  Chebychev::TargetFactory_var factory = server.factory();
  CORBA::Boolean ok = false;
  Chebychev::MTCheby_var created = factory->CreateCheby("BENCH", file.c_str(), ok);
  server_target = Chebychev::MTChebyStates::_narrow(created.in());
  CORBA::Object_var obj =
      cheby_e2e::client_orb()->string_to_object(cheby_e2e::read_file(null_ior).c_str());
  null_target = Chebychev::MTChebyStates::_narrow(obj.in());
  if (!ok || CORBA::is_nil(server_target) || CORBA::is_nil(null_target)) {
    std::fprintf(stderr, "server_bench: setup failed\n");
    kill(null_pid, SIGTERM);
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  kill(null_pid, SIGTERM);
  waitpid(null_pid, nullptr, 0);
  return server.stop() == 0 ? 0 : 1;
}
