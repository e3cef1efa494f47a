// Kept so that programs written against the installed path
// "polynomial/db_cheby.h" still build; the header lives in sources/db/.
#ifndef CHEBY_POLYNOMIAL_DB_CHEBY_H_
#define CHEBY_POLYNOMIAL_DB_CHEBY_H_

#include "sources/db/db_cheby.h"

#endif  // CHEBY_POLYNOMIAL_DB_CHEBY_H_
