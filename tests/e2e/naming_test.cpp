// Finding the real cheby-server without its IOR file: through a real
// omniNames naming service (corbaname:) and through corbaloc:. The server
// binds its factory, a restart rebinds it, a clean stop removes only its
// own binding, and with the naming service down the server still serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <omniORB4/Naming.hh>
#include <string>
#include <thread>
#include <vector>

#include "polynomial/mt_cheby.h"
#include "tests/e2e/giop_wire.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ProgramRun;
using cheby_e2e::ServerProcess;

namespace {

// A TCP port on 127.0.0.1 that was free a moment ago (omniNames takes its
// port as a number).
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// A real omniNames on a free loopback port, with its own data and log
// directory; stopped by the destructor.
class NameServer {
 public:
  NameServer() : dir_(cheby_e2e::make_temp_dir("cheby-names")) {}
  ~NameServer() { stop(); }

  // Starts omniNames and waits until it accepts connections (at most 30 s).
  bool start() {
    port_ = free_loopback_port();
    std::string port = std::to_string(port_);
    pid_ = cheby_e2e::spawn({OMNINAMES_PATH, "-start", port, "-always", "-datadir", dir_,
                             "-errlog", dir_ + "/errlog", "-ORBendPoint",
                             "giop:tcp:127.0.0.1:" + port},
                            {}, dir_ + "/stdout", dir_ + "/stderr");
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      if (cheby_e2e::RawConnection(port_).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string init_ref() const { return "NameService=corbaname::" + address(); }
  std::string log() const { return cheby_e2e::read_file(dir_ + "/errlog"); }

  // The object bound under name, or nil when nothing is.
  CORBA::Object_ptr resolve(const std::string& name) const {
    CORBA::Object_var obj =
        cheby_e2e::client_orb()->string_to_object(("corbaloc::" + address() + "/NameService").c_str());
    CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(obj.in());
    try {
      return root->resolve_str(name.c_str());
    } catch (const CosNaming::NamingContext::NotFound&) {
      return CORBA::Object::_nil();
    }
  }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

const char kName[] = "cheby/tests/Factory";

// A one-node file for target NAMED: x = 1 + s, y = 2, z = -1 with
// s = (t - 50) / 50 over [0, 100].
std::string write_line(const std::string& dir) {
  cheby_node* node = new cheby_node{};
  node->start_time = 0;
  node->end_time = 100;
  node->degree = 1;
  node->coef[0][0] = 2.0;
  node->coef[0][1] = 1.0;
  node->coef[1][0] = 4.0;
  node->coef[2][0] = -2.0;
  mt_cheby store;
  char target[] = "NAMED";
  char text[] = "naming test";
  int start = 0, end = 100;
  std::string path = dir + "/line.poly";
  EXPECT_EQ(store.file(CHEBY_WRITE, &path[0], target, text, &start, &end, &node), CHEBY_OK);
  store.free(&node);
  return path;
}

bool serves_line(CORBA::Object_ptr obj, const std::string& path) {
  Chebychev::TargetFactory_var factory = Chebychev::TargetFactory::_narrow(obj);
  if (CORBA::is_nil(factory.in())) return false;
  CORBA::Boolean ok = false;
  Chebychev::MTCheby_var target = factory->CreateCheby("NAMED", path.c_str(), ok);
  CORBA::Boolean good = false;
  Chebychev::position_var p = target->ComputePosition(75.0, good);
  return ok && good && p[0] == 1.5 && p[1] == 2.0 && p[2] == -1.0;
}

std::vector<std::string> named_server_args(const NameServer& names) {
  return {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBInitRef", names.init_ref()};
}

TEST(Naming, ServerBindsItsFactoryAndClientsResolveItThroughCorbaname) {
  NameServer names;
  ASSERT_TRUE(names.start()) << names.log();
  ServerProcess server;
  ASSERT_TRUE(server.start(named_server_args(names), {}, kName)) << server.log();
  std::string path = write_line(server.dir());

  CORBA::Object_var bound = names.resolve(kName);
  ASSERT_FALSE(CORBA::is_nil(bound.in())) << server.log();
  Chebychev::TargetFactory_var from_file = server.factory();
  EXPECT_TRUE(bound->_is_equivalent(from_file.in()));

  std::string uri = "corbaname::" + names.address() + "#" + kName;
  CORBA::Object_var resolved = cheby_e2e::client_orb()->string_to_object(uri.c_str());
  EXPECT_TRUE(serves_line(resolved.in(), path));

  ProgramRun run = cheby_e2e::run_program({CHEBY_CLIENT_PATH, uri, "NAMED", path, "--velocity", "75"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "time,x,y,z,vx,vy,vz\n75.000,1.5,2,-1,0.02,0,0\n");

  EXPECT_EQ(server.stop(), 0) << server.log();
  CORBA::Object_var after_stop = names.resolve(kName);
  EXPECT_TRUE(CORBA::is_nil(after_stop.in())) << "a clean stop left the name bound";
}

TEST(Naming, RestartRebindsAndAStopRemovesOnlyItsOwnBinding) {
  NameServer names;
  ASSERT_TRUE(names.start()) << names.log();
  ServerProcess first;
  ASSERT_TRUE(first.start(named_server_args(names), {}, kName)) << first.log();
  std::string path = write_line(first.dir());
  // A second server under the same name (a restart elsewhere, or on
  // another port) replaces the binding.
  ServerProcess second;
  ASSERT_TRUE(second.start(named_server_args(names), {}, kName)) << second.log();
  Chebychev::TargetFactory_var first_factory = first.factory();
  Chebychev::TargetFactory_var second_factory = second.factory();
  CORBA::Object_var bound = names.resolve(kName);
  ASSERT_FALSE(CORBA::is_nil(bound.in()));
  EXPECT_TRUE(bound->_is_equivalent(second_factory.in()));
  EXPECT_FALSE(bound->_is_equivalent(first_factory.in()));

  // The first server's stop leaves the second one's binding alone.
  EXPECT_EQ(first.stop(), 0) << first.log();
  CORBA::Object_var still = names.resolve(kName);
  ASSERT_FALSE(CORBA::is_nil(still.in()));
  EXPECT_TRUE(still->_is_equivalent(second_factory.in()));
  EXPECT_TRUE(serves_line(still.in(), path));

  // The first server comes back and takes the name again.
  ASSERT_TRUE(first.start(named_server_args(names), {}, kName)) << first.log();
  Chebychev::TargetFactory_var restarted = first.factory();
  CORBA::Object_var rebound = names.resolve(kName);
  ASSERT_FALSE(CORBA::is_nil(rebound.in()));
  EXPECT_TRUE(rebound->_is_equivalent(restarted.in()));
  EXPECT_EQ(second.stop(), 0) << second.log();
  EXPECT_EQ(first.stop(), 0) << first.log();
  CORBA::Object_var none = names.resolve(kName);
  EXPECT_TRUE(CORBA::is_nil(none.in()));
}

TEST(Naming, WithTheNamingServiceDownTheServerServesThroughItsIorFile) {
  // Nothing listens on the naming service's address.
  std::string nowhere = "NameService=corbaname::127.0.0.1:" +
                        std::to_string(free_loopback_port());
  ServerProcess server;
  ASSERT_TRUE(server.start({"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBInitRef", nowhere}, {},
                           kName))
      << server.log();
  std::string path = write_line(server.dir());
  Chebychev::TargetFactory_var factory = server.factory();
  EXPECT_TRUE(serves_line(factory.in(), path)) << server.log();
  std::string err = server.err();
  size_t at = err.find("naming service");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("naming service", at + 1), std::string::npos) << "more than one line:\n" << err;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(Naming, CorbalocReachesTheFactoryWithNoFile) {
  ServerProcess server;
  ASSERT_TRUE(server.start({}, {}, "PositionFactory")) << server.log();
  std::string path = write_line(server.dir());
  std::string at = "corbaloc::127.0.0.1:" + std::to_string(server.port());
  CORBA::Object_var obj = cheby_e2e::client_orb()->string_to_object((at + "/PositionFactory").c_str());
  EXPECT_TRUE(serves_line(obj.in(), path));

  ProgramRun run =
      cheby_e2e::run_program({CHEBY_CLIENT_PATH, at + "/PositionFactory", "NAMED", path, "0", "100"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "time,x,y,z\n0.000,0,2,-1\n100.000,2,2,-1\n");

  // Another key on the same endpoint reaches nothing.
  run = cheby_e2e::run_program({CHEBY_CLIENT_PATH, at + "/NoSuchFactory", "NAMED", path, "0"});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
