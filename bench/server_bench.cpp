// Round trips of ComputePosition to the real cheby-server on loopback, from
// 1 and from 8 client threads, against the same call to a trivial servant
// (no lock, no evaluation) served by the same ORB in another process.
//
//   server_bench [benchmark options]
//
// The ratio of the two items_per_second figures is the server's own cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "polynomial/mt_cheby.h"
#include "tests/e2e/server_fixture.h"

namespace {

// The trivial servant: answers every operation at once.
class NullCheby : public POA_Chebychev::MTCheby {
 public:
  Chebychev::position_slice* ComputePosition(CORBA::Double, CORBA::Boolean& ok) override {
    Chebychev::position_slice* p = Chebychev::position_alloc();
    for (int i = 0; i < 6; ++i) p[i] = 0.0;
    ok = true;
    return p;
  }
  CORBA::Long StartTime() override { return 0; }
  CORBA::Long EndTime() override { return 0; }
  CORBA::Boolean StatusOK() override { return true; }
};

int run_null_server(int argc, char** argv, const char* ior_file) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "omniORB4");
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

Chebychev::MTCheby_ptr server_target = Chebychev::MTCheby::_nil();
Chebychev::MTCheby_ptr null_target = Chebychev::MTCheby::_nil();
const double kStart = 1000000.0;
const int kNodes = 100;
const int kNodeSeconds = 600;

void round_trips(benchmark::State& state, Chebychev::MTCheby_ptr target) {
  double t = kStart + state.thread_index() * 97.0;
  long failures = 0;
  for (auto _ : state) {
    CORBA::Boolean ok = false;
    Chebychev::position_var p = target->ComputePosition(t, ok);
    failures += !ok;
    t += 13.0;
    if (t > kStart + kNodes * kNodeSeconds) t = kStart;
  }
  state.SetItemsProcessed(state.iterations());
  if (failures != 0) state.SkipWithError("ComputePosition answered ok false");
}

void BM_ComputePosition_Server(benchmark::State& state) { round_trips(state, server_target); }
void BM_ComputePosition_NullServant(benchmark::State& state) { round_trips(state, null_target); }

BENCHMARK(BM_ComputePosition_NullServant)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ComputePosition_Server)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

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
  pid_t null_pid = cheby_e2e::spawn({"/proc/self/exe", "--null-server", null_ior,
                                     "-ORBendPoint", "giop:tcp:127.0.0.1:"},
                                    {}, server.dir() + "/null.out", server.dir() + "/null.err");
  for (int i = 0; i < 3000 && access(null_ior.c_str(), F_OK) != 0; ++i) usleep(10000);

  std::string file = write_bench_file(server.dir());
  Chebychev::TargetFactory_var factory = server.factory();
  CORBA::Boolean ok = false;
  server_target = factory->CreateCheby("BENCH", file.c_str(), ok);
  CORBA::Object_var obj =
      cheby_e2e::client_orb()->string_to_object(cheby_e2e::read_file(null_ior).c_str());
  null_target = Chebychev::MTCheby::_narrow(obj.in());
  if (!ok || CORBA::is_nil(null_target)) {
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
