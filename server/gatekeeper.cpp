// TCP wrappers check of every accepted connection, run by omniORB on the
// thread that is about to serve the connection.
#include "server/gatekeeper.h"

#include <syslog.h>
#include <tcpd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>


// libwrap logs through syslog at these levels when a table asks for it.
int allow_severity = LOG_INFO;
int deny_severity = LOG_WARNING;

namespace {

const char kDaemonName[] = "cheby-server";

// Table paths chosen at start; libwrap keeps pointers to them.
std::string allow_table;
std::string deny_table;

bool copy_host(const char* begin, size_t len, char* host, int size) {
  if (len == 0 || len >= static_cast<size_t>(size)) return false;
  std::memcpy(host, begin, len);
  host[len] = '\0';
  return true;
}

CORBA::Boolean check_connection(omni::omniInterceptors::serverAcceptConnection_T::info_T& info) {
  const char* peer = info.peeraddress();
  char host[64];
  bool allowed = false;
  if (gatekeeper_peer_host(peer, host, sizeof(host))) {
    // libwrap keeps static state: one check at a time.
    static std::mutex libwrap_lock;
    std::lock_guard<std::mutex> hold(libwrap_lock);
    struct request_info request;
    request_init(&request, RQ_DAEMON, kDaemonName, RQ_CLIENT_ADDR, host, 0);
    allowed = hosts_access(&request) != 0;
  }
  if (!allowed) {
    std::fprintf(stderr, "cheby-server: connection from %s refused by host access tables\n",
                 peer != nullptr ? peer : "(unknown)");
    info.reject = 1;
    info.why = "refused by host access tables";
  }
  return 1;
}

}  // namespace

bool gatekeeper_peer_host(const char* peer, char* host, int size) {
  if (peer == nullptr) return false;
  const char* rest = nullptr;
  if (std::strncmp(peer, "giop:tcp:", 9) == 0 || std::strncmp(peer, "giop:ssl:", 9) == 0) {
    rest = peer + 9;
  } else {
    return false;
  }
  if (rest[0] == '[') {
    const char* close = std::strchr(rest, ']');
    if (close == nullptr || close[1] != ':') return false;
    const char* addr = rest + 1;
    size_t len = static_cast<size_t>(close - addr);
    // An IPv4 peer on a dual-stack socket: match the tables' IPv4 entries.
    static const char kMapped[] = "::ffff:";
    const size_t mapped_len = sizeof(kMapped) - 1;
    if (len > mapped_len && strncasecmp(addr, kMapped, mapped_len) == 0 &&
        std::memchr(addr + mapped_len, '.', len - mapped_len) != nullptr) {
      return copy_host(addr + mapped_len, len - mapped_len, host, size);
    }
    return copy_host(addr, len, host, size);
  }
  const char* colon = std::strrchr(rest, ':');
  if (colon == nullptr) return false;
  return copy_host(rest, static_cast<size_t>(colon - rest), host, size);
}

void gatekeeper_configure() {
  const char* allow = std::getenv("CHEBY_HOSTS_ALLOW");
  const char* deny = std::getenv("CHEBY_HOSTS_DENY");
  if (allow != nullptr) {
    allow_table = allow;
    hosts_allow_table = &allow_table[0];
  }
  if (deny != nullptr) {
    deny_table = deny;
    hosts_deny_table = &deny_table[0];
  }
}

void gatekeeper_install() {
  omniORB::getInterceptors()->serverAcceptConnection.add(check_connection);
}
