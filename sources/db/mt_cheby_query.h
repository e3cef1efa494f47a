// Polynomial queries on table qtmchebychev: turns the rows of one target into
// a list of newly allocated cheby_node (allocated with new, so mt_cheby::free
// releases them; the list belongs to the caller).
//
// Each row's 3 x 26 coefficients are copied into its node as delivered,
// whatever its degree. Times are truncated toward zero to whole seconds
// before they are bound. Queries are safe to run from several threads at
// once: each thread queries over its own database handle and connection
// (db/rkdb.h) into its own row buffer, and none takes the store mutex, so a
// slow database never holds up the store.
//
// Result codes (all variants): CHEBY_OK (0) with *list holding at least one
// node, or CHEBY_NO_ROWS (6) with *list null when the query delivered no row;
// a database error (reported on standard error by the database library)
// delivers no row and so gives CHEBY_NO_ROWS too.
#ifndef CHEBY_SOURCES_DB_MT_CHEBY_QUERY_H_
#define CHEBY_SOURCES_DB_MT_CHEBY_QUERY_H_

#include "polynomial/mt_cheby.h"

// Rows of target overlapping the window (start, end): end_time > start and
// start_time < end, in seconds from 1980. The database delivers them in
// ascending start_time; the list is chained per set_build_style.
int mt_cheby_query(char* target, double start, double end, cheby_node** list);

// The row of target that answers time: among the rows covering its whole
// second (start_time <= second <= end_time), the one with the greatest
// start_time, then the greatest end_time, then the greatest create_date (null
// counting as 0). The same row on every backend and in every plan; *list
// holds that one node. Costs O(log n) in the rows of the table.
int mt_cheby_query(char* target, double time, cheby_node** list);

// All rows of target, in the database's delivery order (no ordering asked).
int mt_cheby_query(char* target, cheby_node** list);

// How later queries chain their rows: CHEBY_APPEND keeps delivery order,
// any other value (CHEBY_PREPEND, the initial setting) puts each new row at
// the front, so the list holds the rows in reverse delivery order.
void set_build_style(build_type style);

#endif  // CHEBY_SOURCES_DB_MT_CHEBY_QUERY_H_
