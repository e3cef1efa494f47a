// The generated stubs of module Chebychev, compiled together with the one
// client-side rule omniORB does not follow by itself: an operation invoked
// on a nil reference raises BAD_OPERATION (minor 0, COMPLETED_NO) without
// contacting any server. omniORB's own handler raises INV_OBJREF; this
// definition takes its place in every program linking the stubs (omniORB
// calls the handler through its dynamic symbol, so the program's definition
// wins), and it lives in this file so that the linker always pulls it in
// with the stubs.
//
// It also reads TimeList itself. omniORB checks a sequence's claimed length
// against the bytes left in the message by multiplying the two in 32 bits,
// so a length of 2^31 doubles passes as 0 bytes; the generic reader would
// then size the sequence for 16 GB and compute the byte count in a signed
// int that overflows. This reader refuses any length whose byte count does
// not fit an int before the check, and so before anything is allocated.
// The specialisation is declared before the generated code below uses it.
#include "cheby.hh"

template <>
inline void _CORBA_Unbounded_Sequence_w_FixSizeElement<CORBA::Double, 8, 8>::operator<<=(
    cdrStream& s) {
  _CORBA_ULong l;
  l <<= s;
  constexpr _CORBA_ULong kMostDoubles = 0x7fffffffu / 8;
  if (l > kMostDoubles || !s.checkInputOverrun(8, l)) {
    _CORBA_marshal_sequence_range_check_error(s);  // throws MARSHAL
  }
  Base_T_seq::length(l);
  if (l == 0) return;
  s.get_octet_array(reinterpret_cast<_CORBA_Octet*>(Base_T_seq::NP_data()),
                    static_cast<int>(l * 8), omni::ALIGN_8);
  if (s.unmarshal_byte_swap()) {
    _CORBA_ULongLong* data = reinterpret_cast<_CORBA_ULongLong*>(Base_T_seq::NP_data());
    for (_CORBA_ULong i = 0; i < l; ++i) data[i] = cdrStream::byteSwap(data[i]);
  }
}

#include "chebySK.cc"

void _CORBA_invoked_nil_objref() {
  if (omniORB::trace(10)) {
    omniORB::logger log;
    log << "Operation invoked on a nil reference: BAD_OPERATION.\n";
  }
  throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
}
