// Servants of module Chebychev. Each operation holds the servant lock from
// start to end; the store keeps its own mutex underneath.
//
// Environment: the server writes QARN_DB (putenv) only here, under the
// servant lock, and its own getenv calls after start are made under the same
// lock (the database source reads QARN_DB and DSQUERY inside the operations).
// omniORB reads the environment only inside ORB_init; after start its threads
// read none of it themselves. The C library may read it on ORB threads (the
// resolver at its first name lookup, localtime for TZ in omniORB's trace
// timestamps); the server makes no name lookups after start, and the QARN_DB
// slot is put into the environment before ORB_init so that later updates
// never reallocate the environment array those readers walk.
#include "server/cheby_i.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef CHEBY_HAVE_DBSOURCE
#include "sources/db/db_cheby.h"
#include "sources/db/db_selection.h"
#endif

namespace {

const char kDatabasePrefix[] = "QARN_DB=";
const size_t kDatabasePrefixLen = sizeof(kDatabasePrefix) - 1;

// Opens the database source of target: fills *start and *end with its
// coverage and *poly with the source object. Returns the code of the
// coverage query (CHEBY_OPEN_ERROR when the database holds no rows).
cheby_error open_database(char* target, int* start, int* end, std::unique_ptr<mt_cheby>* poly) {
#ifdef CHEBY_HAVE_DBSOURCE
  std::unique_ptr<db_cheby> db(new db_cheby);
  cheby_error err = db->find_start_end(target, start, end);
  *poly = std::move(db);
  return err;
#else
  // Built without the database source: nothing can be opened.
  (void)target;
  (void)start;
  (void)end;
  poly->reset(new mt_cheby);
  return CHEBY_OPEN_ERROR;
#endif
}

bool fits(const char* s, size_t field_size) { return std::strlen(s) < field_size; }

}  // namespace

std::mutex& servant_lock() {
  static std::mutex lock;
  return lock;
}

void prepare_database_selection() {
#ifdef CHEBY_HAVE_DBSOURCE
  db_selection_prepare();
#endif
}

MTCheby_i::MTCheby_i(const char* given_target, const char* given_source) {
  source[0] = '\0';
  target[0] = '\0';
  text[0] = '\0';
  std::printf("Creating %s %s\n", given_target, given_source);
  std::fflush(stdout);

  // Longer strings are refused whole rather than cut: a shortened path or
  // name would silently select another file or target.
  if (!fits(given_source, sizeof(source)) || !fits(given_target, sizeof(target))) {
    poly.reset(new mt_cheby);
    status = CHEBY_ARG_ERROR;
    return;
  }
  std::strcpy(source, given_source);

  int start = 0;
  int end = 0;
  if (std::strncmp(source, kDatabasePrefix, kDatabasePrefixLen) == 0) {
#ifdef CHEBY_HAVE_DBSOURCE
    db_select(source + kDatabasePrefixLen);
#endif
    // The registry holds names of CHEBY_TARGET_NAME_LEN characters at most;
    // a longer one could never be evaluated.
    if (!cheby_name_fits(given_target)) {
      poly.reset(new mt_cheby);
      status = CHEBY_ARG_ERROR;
      return;
    }
    std::strcpy(target, given_target);
    status = open_database(target, &start, &end, &poly);
  } else {
    poly.reset(new mt_cheby);
    status = poly->file(CHEBY_READ, source, target, text, &start, &end);
    if (status != CHEBY_OK) {
      target[0] = '\0';
      text[0] = '\0';
    }
  }
  // A failed load may have filled the span halfway; keep 0 then.
  if (status == CHEBY_OK) {
    coverage_start = start;
    coverage_end = end;
  }
}

MTCheby_i::~MTCheby_i() = default;

Chebychev::position_slice* MTCheby_i::ComputePosition(CORBA::Double time, CORBA::Boolean& ok) {
  Chebychev::position_slice* result = Chebychev::position_alloc();
  for (int i = 0; i < 6; ++i) result[i] = 0.0;
  ok = false;

  std::lock_guard<std::mutex> hold(servant_lock());
  // Node times are 32-bit seconds: a time outside that range, or not a
  // number, is covered by no node and must not reach a source that converts
  // it to an integer.
  if (target[0] == '\0' || !(time >= INT32_MIN && time <= INT32_MAX)) return result;
  double state[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (poly->eval(target, CHEBY_POS, time, state) == CHEBY_OK) {
    result[0] = state[0];
    result[1] = state[1];
    result[2] = state[2];
    ok = true;
  }
  return result;
}

CORBA::Long MTCheby_i::StartTime() {
  std::lock_guard<std::mutex> hold(servant_lock());
  return coverage_start;
}

CORBA::Long MTCheby_i::EndTime() {
  std::lock_guard<std::mutex> hold(servant_lock());
  return coverage_end;
}

CORBA::Boolean MTCheby_i::StatusOK() {
  std::lock_guard<std::mutex> hold(servant_lock());
  return loaded();
}

TargetFactory_i::TargetFactory_i(PortableServer::POA_ptr targets_poa)
    : targets_poa_(PortableServer::POA::_duplicate(targets_poa)) {}

TargetFactory_i::~TargetFactory_i() = default;

Chebychev::MTCheby_ptr TargetFactory_i::CreateCheby(const char* target, const char* source,
                                                    CORBA::Boolean& ok) {
  std::lock_guard<std::mutex> hold(servant_lock());
  PortableServer::Servant_var<MTCheby_i> object(new MTCheby_i(target, source));
  ok = object->loaded();
  // The adapter keeps its own reference; the object lives until the ORB is
  // destroyed.
  PortableServer::ObjectId_var id = targets_poa_->activate_object(object.in());
  CORBA::Object_var ref = targets_poa_->id_to_reference(id.in());
  return Chebychev::MTCheby::_narrow(ref.in());
}

CORBA::Boolean TargetFactory_i::UnPublish() {
  std::lock_guard<std::mutex> hold(servant_lock());
  return false;
}
