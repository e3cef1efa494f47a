// The generated stubs of module Chebychev, compiled together with the one
// client-side rule omniORB does not follow by itself: an operation invoked
// on a nil reference raises BAD_OPERATION (minor 0, COMPLETED_NO) without
// contacting any server. omniORB's own handler raises INV_OBJREF; this
// definition takes its place in every program linking the stubs (omniORB
// calls the handler through its dynamic symbol, so the program's definition
// wins), and it lives in this file so that the linker always pulls it in
// with the stubs.
#include "chebySK.cc"

void _CORBA_invoked_nil_objref() {
  if (omniORB::trace(10)) {
    omniORB::logger log;
    log << "Operation invoked on a nil reference: BAD_OPERATION.\n";
  }
  throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
}
