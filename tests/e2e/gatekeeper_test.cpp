// Access control of the real server: the libwrap tables decide which
// loopback connections are served and which are closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "server/gatekeeper.h"
#include "tests/e2e/server_fixture.h"

using cheby_e2e::ServerProcess;

namespace {

// The host is cut out of an ORB peer string. Bracketed IPv6 loses its brackets and keeps any zone
// suffix, and IPv4-mapped addresses come back dotted. Unix sockets, unclosed brackets, a missing
// port separator and an empty host all fail.
TEST(GatekeeperPeerHost, AddressesOfEachTransport) {
  struct Case {
    const char* peer;
    bool parsed;
    const char* host;
  };
  const Case cases[] = {
      {"giop:tcp:127.0.0.1:40000", true, "127.0.0.1"},
      {"giop:ssl:10.1.2.3:7", true, "10.1.2.3"},
      {"giop:tcp:[::1]:40000", true, "::1"},
      {"giop:tcp:[::ffff:192.168.0.9]:1", true, "192.168.0.9"},
      {"giop:tcp:[fe80::1%eth0]:1", true, "fe80::1%eth0"},
      {"giop:unix:/tmp/socket", false, ""},
      {"giop:tcp:[::1", false, ""},
      {"giop:tcp:nocolon", false, ""},
      {"giop:tcp::5", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    // The buffer is preset, and the host is compared only when parsing succeeds.
    char host[64] = "unchanged";
    EXPECT_EQ(gatekeeper_peer_host(c.peer, host, sizeof(host)), c.parsed);
    if (c.parsed) {
      EXPECT_STREQ(host, c.host);
    }
  }
  char small[4];
  EXPECT_FALSE(gatekeeper_peer_host("giop:tcp:127.0.0.1:1", small, sizeof(small)));
  EXPECT_FALSE(gatekeeper_peer_host(nullptr, small, sizeof(small)));
}

// Starts a server with the given tables on endpoint (default: an ephemeral
// port on 127.0.0.1).
bool start_with_tables(ServerProcess* server, const std::string& allow, const std::string& deny,
                       const std::string& endpoint = "giop:tcp:127.0.0.1:") {
  // The tables must exist before start. The environment variables point the server at these files.
  cheby_e2e::write_file(server->dir() + "/allow", allow);
  cheby_e2e::write_file(server->dir() + "/deny", deny);
  return server->start({"-ORBendPoint", endpoint},
                       {{"CHEBY_HOSTS_ALLOW", server->dir() + "/allow"},
                        {"CHEBY_HOSTS_DENY", server->dir() + "/deny"}});
}

// Connects to 127.0.0.1:port, sends a few bytes and reports whether the
// server closed the connection (end of file or reset) within 10 s.
bool closed_by_server(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns false, so refusal to connect never counts as being closed.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  // The 10 s receive timeout keeps recv from hanging. A timeout returns -1 with another errno,
  // which counts as not closed.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE in the test process.
  send(fd, "GIOP", 4, MSG_NOSIGNAL);
  char buf[16];
  ssize_t got = recv(fd, buf, sizeof(buf), 0);
  bool closed = got == 0 || (got < 0 && errno == ECONNRESET);
  close(fd);
  return closed;
}

TEST(Gatekeeper, TablesDecideWhichLoopbackPeersAreServed) {
  struct Case {
    const char* name;
    const char* allow;
    const char* deny;
    bool served;
  };
  // The allow table wins over the deny table. Entries for another daemon do not apply, and empty
  // tables let everyone in.
  const Case cases[] = {
      {"named in the allow table", "cheby-server: 127.0.0.1\n", "ALL: ALL\n", true},
      {"absent from both tables", "", "", true},
      {"denied only to another daemon", "", "sshd: ALL\n", true},
      {"allowed to all daemons", "ALL: 127.0.0.1\n", "ALL: ALL\n", true},
      {"only another address allowed", "cheby-server: 10.9.9.9\n", "ALL: ALL\n", false},
      // Tables match addresses only: a host name never admits an address.
      {"allow line naming localhost", "cheby-server: localhost\n", "ALL: ALL\n", false},
      {"denied by address, empty allow table", "", "cheby-server: 127.0.0.1\n", false},
      {"denied to all daemons", "", "ALL: 127.0.0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_TRUE(start_with_tables(&server, c.allow, c.deny)) << server.log();
    Chebychev::TargetFactory_var factory = server.factory();
    if (c.served) {
      // A served peer reaches the factory: UnPublish returns normally with false, and nothing is
      // logged as refused.
      EXPECT_FALSE(factory->UnPublish());
      EXPECT_EQ(server.err().find("refused"), std::string::npos) << server.err();
    } else {
      // A refused peer has its raw connection closed and its ORB call fails with a system
      // exception. The server logs the peer and the reason.
      EXPECT_TRUE(closed_by_server(server.port()));
      EXPECT_THROW(factory->UnPublish(), CORBA::SystemException);
      EXPECT_NE(server.err().find("connection from giop:tcp:127.0.0.1:"), std::string::npos)
          << server.err();
      EXPECT_NE(server.err().find("refused by host access tables\n"), std::string::npos);
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

TEST(Gatekeeper, UnixSocketPeersAreRefused) {
  // A unix socket has no address to look up in the tables, even when the
  // tables would let every address in.
  ServerProcess server;
  // Even "ALL: ALL" cannot admit a unix socket. The server still starts and publishes a reference.
  ASSERT_TRUE(start_with_tables(&server, "ALL: ALL\n", "", "giop:unix:" + server.dir() + "/sock"))
      << server.log();
  EXPECT_NE(server.ior().find("IOR:"), std::string::npos);
  Chebychev::TargetFactory_var factory = server.factory();
  EXPECT_THROW(factory->UnPublish(), CORBA::SystemException);
  EXPECT_NE(server.err().find("connection from giop:unix:"), std::string::npos) << server.err();
  EXPECT_NE(server.err().find("refused by host access tables\n"), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
