// Access control for incoming connections: every connection the ORB accepts
// is checked with TCP wrappers (hosts_access, daemon name "cheby-server")
// before any request on it is served. A refused peer has its connection
// closed and one line naming its address on standard error.
#ifndef CHEBY_SERVER_GATEKEEPER_H_
#define CHEBY_SERVER_GATEKEEPER_H_

// Reads the access tables to use: CHEBY_HOSTS_ALLOW and CHEBY_HOSTS_DENY name
// files that replace /etc/hosts.allow and /etc/hosts.deny when set. Call
// from main while the process has one thread.
void gatekeeper_configure();

// Registers the check with omniORB's server-accept-connection interceptor.
// Call after ORB_init and before the first object adapter is created.
void gatekeeper_install();

// The address part of an omniORB endpoint address ("giop:tcp:HOST:PORT",
// also "giop:ssl:"; IPv6 hosts in brackets; IPv4-mapped IPv6 addresses
// given as IPv4) copied into host (size bytes). Returns false for any other
// transport or a malformed address.
bool gatekeeper_peer_host(const char* peer, char* host, int size);

#endif  // CHEBY_SERVER_GATEKEEPER_H_
