// Servants of the remote interface: the factory, which loads a target's
// polynomial source and hands out the object that serves it, and the target
// object, which answers position requests.
//
// A target object is immutable once CreateCheby returns it: its coverage,
// status and the name it evaluates never change, so StartTime, EndTime and
// StatusOK take no lock. Evaluations go to the polynomial store and the
// database layer, which guard themselves; no servant operation holds a lock
// of this layer while it evaluates.
#ifndef CHEBY_SERVER_CHEBY_I_H_
#define CHEBY_SERVER_CHEBY_I_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "cheby.hh"
#include "polynomial/mt_cheby.h"

// Prepares the QARN_DB environment slot before the ORB starts any thread
// (see sources/db/db_selection.h). Call once from main, before ORB_init.
void prepare_database_selection();

// What one load of a source produced: the name it is evaluated under, its
// coverage and status, and the source object that evaluates it.
struct target_load {
  cheby_error status = CHEBY_OK;
  bool database = false;          // a QARN_DB= source
  char target[132] = "";          // name evaluations use; empty if not loaded
  char text[CHEBY_TEXT_LEN + 1] = "";  // free text of a polynomial file
  int32_t coverage_start = 0;     // 0 when the load failed
  int32_t coverage_end = 0;
  std::unique_ptr<mt_cheby> poly;
  // Identity of a file source at the time of its load (zero when it could
  // not be taken): a file changed on disk is another source.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
};

// Prints the "Creating" line and loads source: a polynomial file (registered
// in the store under the name stored in it) or, for "QARN_DB=<name>", the
// database source of target with its coverage. Never fails: a source that
// cannot be loaded, or a string longer than its field, gives a status other
// than CHEBY_OK.
target_load load_target(const char* target, const char* source);

// Most times one ComputeStates call takes; more are refused with BAD_PARAM.
constexpr CORBA::ULong kMaxStatesPerCall = 10000;

// Every target object answers states with velocity too.
class MTCheby_i : public POA_Chebychev::MTChebyStates {
 public:
  // The object that serves a load. A failed load gives an object whose
  // StatusOK is false, StartTime and EndTime 0, and every ComputePosition
  // ok false.
  explicit MTCheby_i(target_load load);
  ~MTCheby_i() override;

  // Position (x, y, z in elements 0..2; 3..5 are 0.0) at time, seconds from
  // 1980. ok is false, and all six elements 0.0, for every failed evaluation.
  Chebychev::position_slice* ComputePosition(CORBA::Double time, CORBA::Boolean& ok) override;
  // Position in elements 0..2 and velocity per second in 3..5 at time; ok
  // false, and all six 0.0, wherever ComputePosition answers ok false.
  Chebychev::position_slice* ComputeState(CORBA::Double time, CORBA::Boolean& ok) override;
  // One state per time, each bit for bit what ComputeState gives (elements
  // 3..5 0.0 without velocity), through one batch evaluation of the store.
  // More than kMaxStatesPerCall times raise BAD_PARAM before anything runs.
  Chebychev::StateList* ComputeStates(const Chebychev::TimeList& times,
                                      CORBA::Boolean with_velocity,
                                      Chebychev::OkList_out ok) override;
  // First and last covered second; 0 when loading failed.
  CORBA::Long StartTime() override;
  CORBA::Long EndTime() override;
  // True only when loading succeeded.
  CORBA::Boolean StatusOK() override;

  bool loaded() const { return load_.status == CHEBY_OK; }

 private:
  // Evaluates n times into states (6 doubles each, zeroed by the caller;
  // 3..5 written only with CHEBY_POS_VEL) and ok, through one batch
  // evaluation of the store. A time is ok only when the object is loaded,
  // the time is a number within 32-bit seconds and its evaluation returns
  // CHEBY_OK; a failed time leaves its six doubles untouched.
  void evaluate(const double* times, size_t n, cheby_pos_vel pv, double* states,
                CORBA::Boolean* ok);

  const target_load load_;
};

class TargetFactory_i : public POA_Chebychev::TargetFactory {
 public:
  // Target objects are activated in targets_poa (system ids).
  explicit TargetFactory_i(PortableServer::POA_ptr targets_poa);
  ~TargetFactory_i() override;

  // Loads the source and returns the object that serves what the load
  // produced; ok is its StatusOK. A load that produced the same thing as an
  // earlier one (same file, unchanged on disk, same stored name and
  // coverage; or the same database target, selection and coverage) gets
  // the object created then, so repeated calls cost no memory. Every failed
  // load gets one shared failed object.
  Chebychev::MTCheby_ptr CreateCheby(const char* target, const char* source,
                                     CORBA::Boolean& ok) override;
  // Does nothing; returns false.
  CORBA::Boolean UnPublish() override;

 private:
  // What makes two loads serve alike: for a file, its identity and what the
  // load read from it; for a database, the target, the selection and the
  // coverage. The name given by the client for a file source selects
  // nothing and is not part of it.
  using object_key = std::tuple<bool, std::string, std::string, int32_t, int32_t, dev_t, ino_t,
                                off_t, int64_t, long>;

  Chebychev::MTCheby_ptr activate(target_load load);

  PortableServer::POA_var targets_poa_;
  std::mutex objects_lock_;
  std::map<object_key, Chebychev::MTCheby_var> objects_;
  Chebychev::MTCheby_var failed_;
};

#endif  // CHEBY_SERVER_CHEBY_I_H_
