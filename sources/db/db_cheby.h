// db_cheby: an mt_cheby whose polynomials come from the database table
// qtmchebychev, fetched one interval at a time when a lookup finds no
// registered node covering a requested time. The server and database are
// named by the environment variables DSQUERY and QARN_DB, read at every query
// (see db/rkdb.h for their forms).
#ifndef CHEBY_SOURCES_DB_DB_CHEBY_H_
#define CHEBY_SOURCES_DB_DB_CHEBY_H_

#include "polynomial/mt_cheby.h"

class db_cheby : public mt_cheby {
 public:
  db_cheby() = default;
  ~db_cheby() override = default;

  // Coverage of target in the database: stores the smallest start_time and
  // the largest end_time (seconds from 1980) of the target's rows in *start
  // and *end; a target without rows yields 0 and 0. When the query fails
  // (database unreachable, bad name) nothing is stored and both keep what
  // they held; the error goes to standard error through the database
  // library's handler. Safe to call from several threads at once.
  // Returns CHEBY_OK, or CHEBY_OPEN_ERROR (7) when *start and *end are both
  // 0 afterwards.
  cheby_error find_start_end(char* target, int* start, int* end);

  // Hook of mt_cheby: fetches the row of target that answers time (see the
  // point variant of mt_cheby_query: the covering row of greatest start_time,
  // then end_time, then create_date; time truncated toward zero to whole
  // seconds) into a new one-node list in *node, create_date filled so that
  // the store can tell a row it already holds. Takes no store lock, and is
  // safe to call from several threads at once. Returns CHEBY_OK, or
  // CHEBY_NO_ROWS (6) with *node null when no row covers the time or the
  // query failed.
  cheby_error get_poly(char* target, double time, cheby_node** node) override;
};

#endif  // CHEBY_SOURCES_DB_DB_CHEBY_H_
