// cheby-db on both backends: init, load and coverage, and its failures.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "db_support.h"
#include "sources/db/db_cheby.h"
#include "sources/db/mt_cheby_query.h"

namespace {

struct tool_result {
  int status;
  std::string out;  // standard output and standard error together
};

tool_result run_tool(const std::string& args) {
  const std::string cmd = std::string(CHEBY_DB_TOOL) + " " + args + " 2>&1";
  tool_result r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p) != nullptr) r.out += buffer;
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Writes a polynomial file of target with nodes [start + 100 i, start + 100 (i+1)].
void write_poly(const std::string& path, const std::string& target, int start, int nodes) {
  cheby_node* list = nullptr;
  cheby_node** tail = &list;
  for (int i = 0; i < nodes; ++i) {
    cheby_node* n = new cheby_node();
    n->start_time = start + 100 * i;
    n->end_time = start + 100 * (i + 1);
    n->degree = 7;
    for (int a = 0; a < 3; ++a) {
      for (int k = 0; k <= 7; ++k) n->coef[a][k] = (i + 1) * 1000.0 + a * 10.0 + k / 7.0;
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

class DbTool : public db_backend_test {
 protected:
  TempDir files_;
};

TEST_P(DbTool, LoadsFilesAndReportsCoverage) {
  const std::string t = unique_target("TOOL");
  write_poly(files_.path("a.poly"), t, 1000, 3);
  write_poly(files_.path("b.poly"), t, 1300, 2);
  tool_result r = run_tool("init " + db_->name());
  EXPECT_EQ(r.status, 0) << r.out;  // again on an initialised database
  r = run_tool("load " + db_->name() + " " + files_.path("a.poly") + " " + files_.path("b.poly"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("loaded 3 rows of " + t), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("loaded 2 rows of " + t), std::string::npos) << r.out;

  r = run_tool("coverage " + db_->name() + " " + t);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(t + " 1000 1500 ", 0), 0u) << r.out;

  // The rows carry the nodes exactly, and a creation time.
  set_build_style(CHEBY_APPEND);
  cheby_node* list = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 0.0, 1e6, &list), CHEBY_OK);
  int i = 0;
  for (cheby_node* n = list; n != nullptr; n = n->next, ++i) {
    EXPECT_EQ(n->start_time, 1000 + 100 * i);
    EXPECT_EQ(n->degree, 7);
    EXPECT_GT(n->create_date, 0);
    const int in_file = i < 3 ? i : i - 3;
    EXPECT_EQ(n->coef[2][7], (in_file + 1) * 1000.0 + 20.0 + 1.0) << "row " << i;
  }
  EXPECT_EQ(i, 5);
  mt_cheby().free(&list);
  set_build_style(CHEBY_PREPEND);
}

TEST_P(DbTool, UnreadableFileLoadsNothingAndIsNamed) {
  const std::string t = unique_target("BAD");
  write_poly(files_.path("good.poly"), t, 0, 2);
  write_bytes(files_.path("junk.poly"), std::vector<uint8_t>(64, 0x5a));
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"missing file", files_.path("missing.poly")},
      {"not a polynomial file", files_.path("junk.poly")},
  };
  for (const auto& c : cases) {
    tool_result r = run_tool("load " + db_->name() + " " + c.file + " " + files_.path("good.poly"));
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("cannot read " + c.file), std::string::npos) << c.name << ": " << r.out;
  }
  // Only the good file's two rows, once per run.
  cheby_node* list = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), &list), CHEBY_OK);
  int rows = 0;
  for (cheby_node* n = list; n != nullptr; n = n->next) ++rows;
  EXPECT_EQ(rows, 4);
  mt_cheby().free(&list);
}

TEST_P(DbTool, FailuresAreReportedWithStatus) {
  const struct {
    const char* name;
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {"no arguments", "", 2, "usage"},
      {"unknown command", "drop " + db_->name(), 2, "usage"},
      {"coverage without target", "coverage " + db_->name(), 2, "usage"},
      {"missing target", "coverage " + db_->name() + " NOSUCH", 1, "no coverage of NOSUCH"},
      {"bad database name", "init 'a/b'", 1, "database name refused"},
      {"load into a database without the table", "load nosuchdb " + files_.path("x.poly"), 1,
       "nosuchdb"},
  };
  for (const auto& c : cases) {
    tool_result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
  }
}

TEST_P(DbTool, InitCreatesAMissingDatabase) {
  const std::string fresh = db_->name() + "_new";
  tool_result r = run_tool("init " + fresh);
  EXPECT_EQ(r.status, 0) << r.out;
  r = run_tool("coverage " + fresh + " NOSUCH");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("rkdb:"), std::string::npos) << "the table must exist: " << r.out;
  if (GetParam() == backend::postgresql) {
    std::string error;
    rkdb::location admin;
    ASSERT_TRUE(rkdb::resolve(db_->dsquery().c_str(), "postgres", &admin, &error));
    auto conn = rkdb::open(admin, rkdb::open_mode::read_write, &error);
    ASSERT_TRUE(conn != nullptr) << error;
    EXPECT_TRUE(conn->exec_script("DROP DATABASE \"" + fresh + "\" WITH (FORCE)", &error)) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbTool,
                         ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return backend_label(info.param);
                         });

}  // namespace
