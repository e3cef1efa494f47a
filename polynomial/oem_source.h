// Kept so that programs written against the installed path
// "polynomial/oem_source.h" still build; the header lives in sources/oem/.
#ifndef CHEBY_POLYNOMIAL_OEM_SOURCE_H_
#define CHEBY_POLYNOMIAL_OEM_SOURCE_H_

#include "sources/oem/oem_source.h"

#endif  // CHEBY_POLYNOMIAL_OEM_SOURCE_H_
