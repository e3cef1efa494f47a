// Shared by the tests that run cheby-db: running the tool, and polynomial
// files for it to load.
#ifndef CHEBY_TESTS_DB_TOOL_SUPPORT_H_
#define CHEBY_TESTS_DB_TOOL_SUPPORT_H_

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_support.h"
#include "polynomial/mt_cheby.h"

struct tool_result {
  int status;
  std::string out;  // standard output, and standard error unless discarded
};

// Runs cheby-db with args, under the environment assignments env (e.g.
// "DSQUERY=... "). stdout_only: standard error is discarded, not captured.
inline tool_result run_tool(const std::string& args, bool stdout_only = false,
                            const std::string& env = "") {
  const std::string cmd = env + std::string(CHEBY_DB_TOOL) + " " + args +
                          (stdout_only ? " 2>/dev/null" : " 2>&1");
  tool_result r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) r.out += buffer;
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The i-th node of the files write_poly makes: [start + 100 i,
// start + 100 (i + 1)], degree 7, coefficient (i+1) 1000 + 10 a + k/7.
inline db_row poly_row(const std::string& target, int start, int i) {
  db_row r;
  r.target = target;
  r.start_time = start + 100 * i;
  r.end_time = start + 100 * (i + 1);
  r.degree = 7;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= 7; ++k) r.coef[a][k] = (i + 1) * 1000.0 + a * 10.0 + k / 7.0;
  }
  return r;
}

// Writes a polynomial file of target holding poly_row(target, start, i) for
// i = 0 .. nodes - 1.
inline void write_poly(const std::string& path, const std::string& target, int start, int nodes) {
  cheby_node* list = nullptr;
  cheby_node** tail = &list;
  for (int i = 0; i < nodes; ++i) {
    const db_row r = poly_row(target, start, i);
    cheby_node* n = new cheby_node();
    n->start_time = r.start_time;
    n->end_time = r.end_time;
    n->degree = r.degree;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k < 26; ++k) n->coef[a][k] = r.coef[a][k];
    }
    *tail = n;
    tail = &n->next;
  }
  mt_cheby store;
  int s = start;
  int e = start + 100 * nodes;
  char text[] = "tool test";
  ASSERT_EQ(store.file(CHEBY_WRITE, const_cast<char*>(path.c_str()),
                       const_cast<char*>(target.c_str()), text, &s, &e, &list),
            CHEBY_OK);
  store.free(&list);
}

#endif  // CHEBY_TESTS_DB_TOOL_SUPPORT_H_
