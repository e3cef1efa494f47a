// Coverage query and the get_poly hook of the database source.

#include "sources/db/db_cheby.h"

#include "db/rkdb.h"
#include "sources/db/mt_cheby_query.h"

cheby_error db_cheby::find_start_end(char* target, int* start, int* end) {
  const int handle = 1;
  orkdb_query_setup(handle, "ws_cheby_query", 1, 2, "DSQUERY", "QARN_DB",
                    &rkdb_default_error_handler);
  rkdb_string_param(handle, "target_name", target);
  rkdb_bind_int(handle, "stime", start);
  rkdb_bind_int(handle, "etime", end);
  rkdb_query(handle, "SELECT min(q.start_time)   stime,                ");
  rkdb_query(handle, "       max(q.end_time)     etime                 ");
  rkdb_query(handle, " FROM  qtmchebychev   q                          ");
  rkdb_query(handle, " WHERE    q.target_id   = @target_name           ");
  // The aggregate always yields one row (nulls, delivered as 0, for a
  // target without rows), so the fetch result says nothing more.
  orkdb_get_exec(handle);
  rkdb_close_query(handle);
  return (*start == 0 && *end == 0) ? CHEBY_OPEN_ERROR : CHEBY_OK;
}

cheby_error db_cheby::get_poly(char* target, double time, cheby_node** node) {
  return static_cast<cheby_error>(mt_cheby_query(target, time, node));
}
