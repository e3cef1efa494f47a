// Servants of module Chebychev.
//
// Locking: target objects are immutable once made, the store guards its
// own registry, and the database layer its connections and the selection,
// so operations run side by side and a load never holds anything an
// evaluation needs here. Only CreateCheby waits for this layer: a
// database-sourced one selects the database and asks it for the target's
// coverage as one step, so that it reads the database it selected; file
// loads take turns for the cores they may use (load_slots).
#include "server/cheby_i.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#ifdef CHEBY_HAVE_DBSOURCE
#include "sources/db/db_cheby.h"
#include "sources/db/db_selection.h"
#endif

namespace {

// Held from selecting a database to the end of the coverage query made on
// it.
std::mutex& database_selection_lock() {
  static std::mutex lock;
  return lock;
}

const char kDatabasePrefix[] = "QARN_DB=";
const size_t kDatabasePrefixLen = sizeof(kDatabasePrefix) - 1;

// Selects the database named by source (which begins "QARN_DB=") and opens
// the database source of given_target: copies the name to target (132
// bytes), fills *start and *end with its coverage and *poly with the source
// object. Returns the code of the coverage query (CHEBY_OPEN_ERROR when the
// database holds no rows), or CHEBY_ARG_ERROR for a name the registry
// cannot hold (the selection is made all the same).
cheby_error open_database(const char* source, const char* given_target, char* target, int* start,
                          int* end, std::unique_ptr<mt_cheby>* poly) {
#ifdef CHEBY_HAVE_DBSOURCE
  std::lock_guard<std::mutex> hold(database_selection_lock());
  if (!db_select(source + kDatabasePrefixLen)) return CHEBY_ARG_ERROR;
  // The registry holds names of CHEBY_TARGET_NAME_LEN characters at most;
  // a longer one could never be evaluated.
  if (!cheby_name_fits(given_target)) return CHEBY_ARG_ERROR;
  std::strcpy(target, given_target);
  std::unique_ptr<db_cheby> db(new db_cheby);
  cheby_error err = db->find_start_end(target, start, end);
  *poly = std::move(db);
  return err;
#else
  // Built without the database source: nothing can be opened.
  (void)source;
  (void)given_target;
  (void)target;
  (void)start;
  (void)end;
  poly->reset(new mt_cheby);
  return CHEBY_OPEN_ERROR;
#endif
}

bool fits(const char* s, size_t field_size) { return std::strlen(s) < field_size; }

// Reading and decoding a file is all processor work, and a large one takes
// a core for a long time. At most one core fewer than the machine has (one
// at least) does it at once, so evaluations always find a core: six
// clients loading large files at once wait for each other, not the clients
// that evaluate. Loads run at normal priority, so one that registers its
// result under the store lock is never kept off the processor meanwhile.
class load_slots {
 public:
  load_slots() {
    const unsigned cores = std::thread::hardware_concurrency();
    free_ = cores > 2 ? static_cast<int>(cores) - 1 : 1;
  }
  void take() {
    std::unique_lock<std::mutex> hold(lock_);
    freed_.wait(hold, [this] { return free_ > 0; });
    --free_;
  }
  void give() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  int free_;
};

load_slots& file_loads() {
  static load_slots slots;
  return slots;
}

}  // namespace

void prepare_database_selection() {
#ifdef CHEBY_HAVE_DBSOURCE
  db_selection_prepare();
#endif
}

target_load load_target(const char* given_target, const char* source) {
  std::printf("Creating %s %s\n", given_target, source);
  std::fflush(stdout);

  target_load load;
  load.poly.reset(new mt_cheby);
  // Longer strings are refused whole rather than cut: a shortened path or
  // name would silently select another file or target.
  if (!fits(source, 512) || !fits(given_target, sizeof(load.target))) {
    load.status = CHEBY_ARG_ERROR;
    return load;
  }

  int start = 0;
  int end = 0;
  if (std::strncmp(source, kDatabasePrefix, kDatabasePrefixLen) == 0) {
    load.database = true;
    load.status = open_database(source, given_target, load.target, &start, &end, &load.poly);
  } else {
    // Taken before the read: if the file changes during it, the key still
    // holds what the read produced (name and coverage), so no object ever
    // serves something other than it was made for.
    struct stat st;
    if (stat(source, &st) == 0) {
      load.device = st.st_dev;
      load.inode = st.st_ino;
      load.size = st.st_size;
      load.mtime_sec = st.st_mtim.tv_sec;
      load.mtime_nsec = st.st_mtim.tv_nsec;
    }
    std::vector<char> path(source, source + std::strlen(source) + 1);
    file_loads().take();
    load.status = load.poly->file(CHEBY_READ, path.data(), load.target, load.text, &start, &end);
    file_loads().give();
  }
  if (load.status == CHEBY_OK) {
    load.coverage_start = start;
    load.coverage_end = end;
  } else {
    // A failed load may have filled the fields halfway.
    load.target[0] = '\0';
    load.text[0] = '\0';
  }
  return load;
}

MTCheby_i::MTCheby_i(target_load load) : load_(std::move(load)) {}

MTCheby_i::~MTCheby_i() = default;

void MTCheby_i::evaluate(const double* times, size_t n, cheby_pos_vel pv, double* states,
                         CORBA::Boolean* ok) {
  for (size_t i = 0; i < n; ++i) ok[i] = false;
  if (!loaded() || n == 0) return;
  // Node times are 32-bit seconds: a time outside that range, or not a
  // number, is covered by no node and must not reach a source that
  // converts it to an integer. Such times are left out of the evaluation.
  std::vector<size_t> picked;
  picked.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (times[i] >= INT32_MIN && times[i] <= INT32_MAX) picked.push_back(i);
  }
  const size_t m = picked.size();
  if (m == 0) return;
  std::vector<cheby_error> codes(m);
  std::vector<double> some_times;
  std::vector<double> some_states;
  double* out = states;
  if (m < n) {
    some_times.resize(m);
    some_states.assign(6 * m, 0.0);
    for (size_t j = 0; j < m; ++j) some_times[j] = times[picked[j]];
    times = some_times.data();
    out = some_states.data();
  }
  // Only a full success counts: for a database target a time that no row
  // covers (CHEBY_NO_ROWS) or a source that fails gives ok false, like a
  // time no node covers; a failed state stays all 0.0.
  char target[sizeof(load_.target)];
  std::memcpy(target, load_.target, sizeof(target));
  load_.poly->eval_many(target, pv, times, static_cast<int>(m), out, codes.data());
  for (size_t j = 0; j < m; ++j) {
    const size_t i = picked[j];
    ok[i] = codes[j] == CHEBY_OK;
    if (out != states && ok[i]) std::copy(out + 6 * j, out + 6 * j + 6, states + 6 * i);
  }
}

Chebychev::position_slice* MTCheby_i::ComputePosition(CORBA::Double time, CORBA::Boolean& ok) {
  Chebychev::position_slice* result = Chebychev::position_alloc();
  for (int i = 0; i < 6; ++i) result[i] = 0.0;
  evaluate(&time, 1, CHEBY_POS, result, &ok);
  return result;
}

Chebychev::position_slice* MTCheby_i::ComputeState(CORBA::Double time, CORBA::Boolean& ok) {
  Chebychev::position_slice* result = Chebychev::position_alloc();
  for (int i = 0; i < 6; ++i) result[i] = 0.0;
  evaluate(&time, 1, CHEBY_POS_VEL, result, &ok);
  return result;
}

Chebychev::StateList* MTCheby_i::ComputeStates(const Chebychev::TimeList& times,
                                               CORBA::Boolean with_velocity,
                                               Chebychev::OkList_out ok) {
  const CORBA::ULong n = times.length();
  if (n > kMaxStatesPerCall) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // The answer is built in place: the sequence's buffer is n contiguous
  // arrays of six doubles.
  Chebychev::position* buffer = Chebychev::StateList::allocbuf(n);
  double* states = n > 0 ? &buffer[0][0] : nullptr;
  for (CORBA::ULong i = 0; i < 6 * n; ++i) states[i] = 0.0;
  Chebychev::StateList_var result = new Chebychev::StateList(n, n, buffer, true);
  ok = new Chebychev::OkList(n);
  ok->length(n);
  evaluate(times.get_buffer(), n, with_velocity ? CHEBY_POS_VEL : CHEBY_POS, states,
           ok->get_buffer());
  return result._retn();
}

CORBA::Long MTCheby_i::StartTime() { return load_.coverage_start; }

CORBA::Long MTCheby_i::EndTime() { return load_.coverage_end; }

CORBA::Boolean MTCheby_i::StatusOK() { return loaded(); }

TargetFactory_i::TargetFactory_i(PortableServer::POA_ptr targets_poa)
    : targets_poa_(PortableServer::POA::_duplicate(targets_poa)) {}

TargetFactory_i::~TargetFactory_i() = default;

Chebychev::MTCheby_ptr TargetFactory_i::activate(target_load load) {
  PortableServer::Servant_var<MTCheby_i> object(new MTCheby_i(std::move(load)));
  // The adapter keeps its own reference; the object lives until the ORB is
  // destroyed.
  PortableServer::ObjectId_var id = targets_poa_->activate_object(object.in());
  CORBA::Object_var ref = targets_poa_->id_to_reference(id.in());
  return Chebychev::MTCheby::_narrow(ref.in());
}

Chebychev::MTCheby_ptr TargetFactory_i::CreateCheby(const char* target, const char* source,
                                                    CORBA::Boolean& ok) {
  // No lock of this layer is held during the load: a slow file or query
  // delays only its own client (and file loads waiting for a core).
  target_load load = load_target(target, source);
  ok = load.status == CHEBY_OK;

  std::lock_guard<std::mutex> hold(objects_lock_);
  if (!ok) {
    if (CORBA::is_nil(failed_.in())) failed_ = activate(std::move(load));
    return Chebychev::MTCheby::_duplicate(failed_.in());
  }
  object_key key(load.database, load.target, load.database ? source : "", load.coverage_start,
                 load.coverage_end, load.device, load.inode, load.size, load.mtime_sec,
                 load.mtime_nsec);
  auto found = objects_.find(key);
  if (found == objects_.end()) {
    found = objects_.emplace(std::move(key), activate(std::move(load))).first;
  }
  return Chebychev::MTCheby::_duplicate(found->second.in());
}

CORBA::Boolean TargetFactory_i::UnPublish() { return false; }
