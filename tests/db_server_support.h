// Shared by the tests of cheby-server answering from a database: the
// server's environment for a test database, and one-line target creation
// and position requests.
#ifndef CHEBY_TESTS_DB_SERVER_SUPPORT_H_
#define CHEBY_TESTS_DB_SERVER_SUPPORT_H_

#include <cstdlib>
#include <map>
#include <string>

#include "db_support.h"
#include "e2e/server_fixture.h"

// DSQUERY of db, and the PostgreSQL password file the tests use, if any.
inline std::map<std::string, std::string> server_env(const test_database& db) {
  std::map<std::string, std::string> env = {{"DSQUERY", db.dsquery()}};
  const char* pgpass = std::getenv("PGPASSFILE");
  if (pgpass != nullptr) env["PGPASSFILE"] = pgpass;
  return env;
}

// CreateCheby(target, source) on the server's factory; *ok receives its ok.
inline Chebychev::MTCheby_ptr create(cheby_e2e::ServerProcess& server, const std::string& target,
                                     const std::string& source, bool* ok) {
  Chebychev::TargetFactory_var factory = server.factory();
  CORBA::Boolean loaded = false;
  Chebychev::MTCheby_ptr obj = factory->CreateCheby(target.c_str(), source.c_str(), loaded);
  *ok = loaded;
  return obj;
}

// ComputePosition(t): the six elements into out, and its ok.
inline bool position(Chebychev::MTCheby_ptr obj, double t, double out[6]) {
  CORBA::Boolean good = false;
  Chebychev::position_var p = obj->ComputePosition(t, good);
  for (int k = 0; k < 6; ++k) out[k] = p[k];
  return good;
}

#endif  // CHEBY_TESTS_DB_SERVER_SUPPORT_H_
