// Servants of the remote interface: the factory that creates one target
// object per request, and the target object that loads a polynomial source
// and answers position requests. Every operation of both runs under the one
// servant lock, so no two of them overlap anywhere in the process.
#ifndef CHEBY_SERVER_CHEBY_I_H_
#define CHEBY_SERVER_CHEBY_I_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "cheby.hh"
#include "polynomial/mt_cheby.h"

// The process-wide servant lock. Held for the whole of every servant
// operation, and by anything else in the process that touches the
// environment after start (the gatekeeper).
std::mutex& servant_lock();

// Prepares the QARN_DB environment slot before the ORB starts any thread:
// puts the static buffer that database sources rewrite into the environment
// once, carrying the value QARN_DB had at start (or an empty value). Later
// updates then rewrite that buffer in place and never reallocate the
// environment array under a thread that reads it. Call once from main,
// before ORB_init.
void prepare_database_selection();

class MTCheby_i : public POA_Chebychev::MTCheby {
 public:
  // Loads the polynomials named by source and prints the "Creating" line.
  // The caller holds servant_lock(). Never fails: a source that cannot be
  // loaded, or a string longer than its field, leaves StatusOK false.
  MTCheby_i(const char* target, const char* source);
  ~MTCheby_i() override;

  // Position (x, y, z in elements 0..2; 3..5 are 0.0) at time, seconds from
  // 1980. ok is false, and all six elements 0.0, for every failed evaluation.
  Chebychev::position_slice* ComputePosition(CORBA::Double time, CORBA::Boolean& ok) override;
  // First and last covered second; 0 when loading failed.
  CORBA::Long StartTime() override;
  CORBA::Long EndTime() override;
  // True only when loading succeeded.
  CORBA::Boolean StatusOK() override;

  // StatusOK for a caller that already holds servant_lock().
  bool loaded() const { return status == CHEBY_OK; }

 private:
  char source[512];               // the source string given at creation
  char target[132];               // name evaluations use; empty if not loaded
  char text[CHEBY_TEXT_LEN + 1];  // free text of a polynomial file
  std::unique_ptr<mt_cheby> poly;
  int32_t coverage_start = 0;
  int32_t coverage_end = 0;
  cheby_error status = CHEBY_OK;
};

class TargetFactory_i : public POA_Chebychev::TargetFactory {
 public:
  // Target objects are activated in targets_poa (system ids).
  explicit TargetFactory_i(PortableServer::POA_ptr targets_poa);
  ~TargetFactory_i() override;

  // A new, activated target object; ok is its StatusOK. The object is
  // returned also when loading failed.
  Chebychev::MTCheby_ptr CreateCheby(const char* target, const char* source,
                                     CORBA::Boolean& ok) override;
  // Does nothing; returns false.
  CORBA::Boolean UnPublish() override;

 private:
  PortableServer::POA_var targets_poa_;
};

#endif  // CHEBY_SERVER_CHEBY_I_H_
