// Polynomial queries on qtmchebychev over the site database library.

#include "sources/db/mt_cheby_query.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/rkdb.h"

namespace {

// Query variant of the call in progress on this thread: 0 all rows of the
// target, 1 the row answering one time, 2 rows overlapping a time window.
thread_local int get_style = 0;

// 1: each new node goes to the front of the list; 0: to the end. A setting
// of the process, read by every later query on any thread.
std::atomic<int> build_style{1};

// The row buffer of this thread: every polynomial query binds its 82 result
// columns into this one node, allocated by the thread's first query and
// released when the thread ends. Per thread, since queries run at once.
thread_local std::unique_ptr<cheby_node> ptr;

const int kHandle = 1;

// The fixed text of the polynomial query, 32 lines of 49 characters.
const char* const kSelectHead[] = {
    "SELECT q.start_time   stime,                     ",
    "       q.end_time     etime,                     ",
    "       q.create_date  ctime,                     ",
    "       q.degree       deg,                       ",
};
const char* const kSelectTail[] = {
    " FROM  qtmchebychev   q                          ",
    " WHERE    q.target_id   = @target_name           ",
};

// The point variant answers with one row: among the rows covering the
// second, the greatest start_time, then end_time, then create_date (a null
// create_date counting as 0, as it is delivered), whatever order the
// database would deliver them in. No covering row can start earlier than the
// second minus the target's longest row, so the scan is bounded there and
// costs O(log n) in the rows of the table even when no row covers the
// second. Spans are taken in 64 bits.
const char* const kPointCondition[] = {
    "   AND q.start_time  <= @req_time             ",
    "   AND q.end_time    >= @req_time             ",
    "   AND q.start_time  >= CAST(@req_time AS BIGINT) - ",
    "       (SELECT max(CAST(s.end_time AS BIGINT) - s.start_time)",
    "          FROM qtmchebychev s WHERE s.target_id = @target_name)",
    " ORDER BY q.start_time DESC, q.end_time DESC, COALESCE(q.create_date, 0) DESC",
    " LIMIT 1",
};

// The 26 coefficient lines, "       q.xc_NN xNN,   q.yc_NN yNN,  q.zc_NN zNN, ",
// made once.
const std::vector<std::string>& coefficient_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int k = 1; k <= 26; ++k) {
      char line[64];
      std::snprintf(line, sizeof line,
                    "       q.xc_%02d x%02d,   q.yc_%02d y%02d,  q.zc_%02d z%02d%s", k, k, k, k, k,
                    k, k < 26 ? ", " : "  ");
      out.push_back(line);
    }
    return out;
  }();
  return lines;
}

// The 78 coefficient column names, "x01" .. "z26", made once.
const std::vector<std::string>& coefficient_columns() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (char axis : {'x', 'y', 'z'}) {
      for (int k = 1; k <= 26; ++k) {
        char column[8];
        std::snprintf(column, sizeof column, "%c%02d", axis, k);
        out.push_back(column);
      }
    }
    return out;
  }();
  return names;
}

void setup_query() {
  orkdb_query_setup(kHandle, "ws_cheby_query", 1, 2, "DSQUERY", "QARN_DB",
                    &rkdb_default_error_handler);
}

// Truncation toward zero, as the int columns are compared with whole seconds.
// Times beyond the int range saturate rather than overflow.
int whole_seconds(double t) {
  if (!(t == t)) return 0;
  if (t >= 2147483647.0) return 2147483647;
  if (t <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(t);
}

int do_query(char* target, double a, double b, cheby_node** list) {
  const int req_a = whole_seconds(a);
  const int req_b = whole_seconds(b);

  if (!ptr) {
    ptr.reset(new cheby_node());
    ptr->next = nullptr;
  }

  setup_query();
  rkdb_string_param(kHandle, "target_name", target);
  if (get_style == 1) {
    rkdb_int_param(kHandle, "req_time", req_a);
  } else if (get_style == 2) {
    rkdb_int_param(kHandle, "req_start_time", req_a);
    rkdb_int_param(kHandle, "req_end_time", req_b);
  }

  rkdb_bind_int(kHandle, "stime", &ptr->start_time);
  rkdb_bind_int(kHandle, "etime", &ptr->end_time);
  rkdb_bind_int(kHandle, "ctime", &ptr->create_date);
  rkdb_bind_int(kHandle, "deg", &ptr->degree);
  // In the order the statement selects them (x01, y01, z01, x02, ...), which
  // lets the library match each binding to its column at first sight.
  const std::vector<std::string>& columns = coefficient_columns();
  for (int k = 0; k < 26; ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      rkdb_bind_double(kHandle, columns[axis * 26 + k].c_str(), &ptr->coef[axis][k]);
    }
  }

  for (const char* line : kSelectHead) rkdb_query(kHandle, line);
  for (const std::string& line : coefficient_lines()) rkdb_query(kHandle, line.c_str());
  for (const char* line : kSelectTail) rkdb_query(kHandle, line);
  if (get_style == 1) {
    for (const char* line : kPointCondition) rkdb_query(kHandle, line);
  } else if (get_style == 2) {
    rkdb_query(kHandle, "   AND q.end_time    >  @req_start_time       ");
    rkdb_query(kHandle, "   AND q.start_time  <  @req_end_time         ");
    rkdb_query(kHandle, "order by q.start_time");
  }

  *list = nullptr;
  cheby_node* last = nullptr;
  const int chaining = build_style.load();
  while (orkdb_get_exec(kHandle) == 0) {
    cheby_node* node = new cheby_node();
    node->start_time = ptr->start_time;
    node->end_time = ptr->end_time;
    node->create_date = ptr->create_date;
    node->degree = ptr->degree;
    std::memcpy(node->coef, ptr->coef, sizeof node->coef);
    node->next = nullptr;
    if (*list == nullptr) {
      *list = node;
    } else if (chaining == 1) {
      node->next = *list;
      *list = node;
    } else {
      last->next = node;
    }
    last = node;
  }
  rkdb_close_query(kHandle);

  return rkdb_record_count(kHandle) == 0 ? CHEBY_NO_ROWS : CHEBY_OK;
}

}  // namespace

int mt_cheby_query(char* target, double start, double end, cheby_node** list) {
  get_style = 2;
  return do_query(target, start, end, list);
}

int mt_cheby_query(char* target, double time, cheby_node** list) {
  get_style = 1;
  return do_query(target, time, 0.0, list);
}

int mt_cheby_query(char* target, cheby_node** list) {
  get_style = 0;
  return do_query(target, 0.0, 0.0, list);
}

void set_build_style(build_type style) { build_style.store(style == CHEBY_APPEND ? 0 : 1); }
