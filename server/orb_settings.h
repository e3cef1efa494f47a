// The ORB settings of the position server: its defaults for a long-running
// server, each applied only where the operator sets nothing, and the
// message size limit they carry. Shared by cheby-server and by the
// benchmark's reference server, so that both run the same ORB.
#ifndef CHEBY_SERVER_ORB_SETTINGS_H_
#define CHEBY_SERVER_ORB_SETTINGS_H_

#include <string>
#include <vector>

// The largest GIOP message the server takes or sends, in bytes (see
// orb_settings.cpp).
extern const unsigned long kMaxMessageBytes;

// The option table for CORBA::ORB_init: every server default that the
// operator does not set with -ORBname on the command line (argc, argv as
// given to main, before ORB_init), an ORBname environment variable or a
// line of omniORB's configuration file (-ORBconfigFile, else
// OMNIORB_CONFIG, else /etc/omniORB.cfg).
class server_orb_options {
 public:
  server_orb_options(int argc, char** argv);
  // Null-terminated name/value pairs; valid while this object lives.
  const char* (*table())[2] { return reinterpret_cast<const char* (*)[2]>(options_.data()); }

 private:
  std::string max_message_;
  std::vector<const char*> options_;
};

#endif  // CHEBY_SERVER_ORB_SETTINGS_H_
