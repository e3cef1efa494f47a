// Kept so that programs written against the installed path
// "polynomial/mt_cheby_query.h" still build; the header lives in sources/db/.
#ifndef CHEBY_POLYNOMIAL_MT_CHEBY_QUERY_H_
#define CHEBY_POLYNOMIAL_MT_CHEBY_QUERY_H_

#include "sources/db/mt_cheby_query.h"

#endif  // CHEBY_POLYNOMIAL_MT_CHEBY_QUERY_H_
