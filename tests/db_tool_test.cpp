// cheby-db on both backends: init, load and coverage, and its failures.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cheby_version.h"
#include "db_tool_support.h"
#include "sources/db/db_cheby.h"
#include "sources/db/mt_cheby_query.h"

namespace {

class DbTool : public db_backend_test {
 protected:
  // Scratch directory for the polynomial files a test writes and loads; the database itself comes
  // fresh per test and backend from db_backend_test.
  TempDir files_;
};

TEST_P(DbTool, LoadsFilesAndReportsCoverage) {
  const std::string t = unique_target("TOOL");
  // a.poly holds nodes 1000..1100, 1100..1200 and 1200..1300, and b.poly holds 1300..1400 and
  // 1400..1500, so the two files abut at 1300 and together cover 1000..1500.
  write_poly(files_.path("a.poly"), t, 1000, 3);
  write_poly(files_.path("b.poly"), t, 1300, 2);
  tool_result r = run_tool("init " + db_->name());
  EXPECT_EQ(r.status, 0) << r.out;  // again on an initialised database
  r = run_tool("load " + db_->name() + " " + files_.path("a.poly") + " " + files_.path("b.poly"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("loaded 3 rows of " + t), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("loaded 2 rows of " + t), std::string::npos) << r.out;

  // Coverage prints the target, the first start and last end in seconds, then both again as
  // calendar times.
  r = run_tool("coverage " + db_->name() + " " + t);
  EXPECT_EQ(r.status, 0) << r.out;
  // 1000 s and 1500 s after 1980-01-01 00:00:00.
  EXPECT_EQ(r.out, t + " 1000 1500 1980.001:00:16:40.000 1980.001:00:25:00.000\n");

  // The rows carry the nodes exactly, and a creation time.
  set_build_style(CHEBY_APPEND);
  cheby_node* list = nullptr;
  // The 0..1e6 window spans every row, and the loop below expects rows in ascending start order,
  // which relies on the append style set just above.
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 0.0, 1e6, &list), CHEBY_OK);
  int i = 0;
  for (cheby_node* n = list; n != nullptr; n = n->next, ++i) {
    EXPECT_EQ(n->start_time, 1000 + 100 * i);
    EXPECT_EQ(n->degree, 7);
    EXPECT_GT(n->create_date, 0);
    // Rows 0-2 come from a.poly (nodes 0-2) and rows 3-4 from b.poly (nodes 0-1). For example, row
    // 4 is node 1 of b.poly, so coef[2][7] = 2 * 1000 + 20 + 7/7 = 2021.
    const int in_file = i < 3 ? i : i - 3;
    EXPECT_EQ(n->coef[2][7], (in_file + 1) * 1000.0 + 20.0 + 1.0) << "row " << i;
  }
  // Three rows from a.poly plus two from b.poly.
  EXPECT_EQ(i, 5);
  mt_cheby().free(&list);
  // Puts the build style back so that later tests in the process query with prepend.
  set_build_style(CHEBY_PREPEND);
}

TEST_P(DbTool, UnreadableFileLoadsNothingAndIsNamed) {
  const std::string t = unique_target("BAD");
  write_poly(files_.path("good.poly"), t, 0, 2);
  // The bytes are junk that is not in the polynomial file format.
  write_bytes(files_.path("junk.poly"), std::vector<uint8_t>(64, 0x5a));
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"missing file", files_.path("missing.poly")},
      {"not a polynomial file", files_.path("junk.poly")},
  };
  for (const auto& c : cases) {
    // The bad file is named first, so each run checks that loading goes on to good.poly after the
    // failure, and still exits with status 1.
    tool_result r = run_tool("load " + db_->name() + " " + c.file + " " + files_.path("good.poly"));
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("cannot read " + c.file), std::string::npos) << c.name << ": " << r.out;
  }
  // Only the good file's two rows, once per run.
  cheby_node* list = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), &list), CHEBY_OK);
  int rows = 0;
  for (cheby_node* n = list; n != nullptr; n = n->next) ++rows;
  // Two runs each add good.poly's two rows; a second load of the same file adds rows and does not
  // replace them.
  EXPECT_EQ(rows, 4);
  mt_cheby().free(&list);
}

// A file whose rows the database refuses part-way through its transaction
// loads none of them; the next file on the command line still loads.
TEST_P(DbTool, FileRefusedPartWayLoadsNothing) {
  const std::string t = unique_target("HALF");
  const std::string other = unique_target("WHOLE");
  // Node 3 of half.poly starts at 1000 + 100 * 3 = 1300, the one row the trigger below matches.
  write_poly(files_.path("half.poly"), t, 1000, 5);
  write_poly(files_.path("whole.poly"), other, 1000, 5);
  // The fourth node of the file, and only it, is refused.
  const bool trigger =
      GetParam() == backend::sqlite
          ? db_->exec("CREATE TRIGGER refuse BEFORE INSERT ON qtmchebychev "
                      "WHEN NEW.target_id = '" + t + "' AND NEW.start_time = 1300 "
                      "BEGIN SELECT RAISE(ABORT, 'row refused'); END")
          : db_->exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'row refused'; END $$; "
                      "CREATE TRIGGER refuse BEFORE INSERT ON qtmchebychev FOR EACH ROW "
                      "WHEN (NEW.target_id = '" + t + "' AND NEW.start_time = 1300) "
                      "EXECUTE FUNCTION refuse()");
  ASSERT_TRUE(trigger);
  tool_result r = run_tool("load " + db_->name() + " " + files_.path("half.poly") + " " +
                           files_.path("whole.poly"));
  // One refused file is enough to make the whole run exit with status 1.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(files_.path("half.poly") + " not loaded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("row refused"), std::string::npos) << r.out;
  // The other file is loaded in its own transaction and is unaffected by the rollback of
  // half.poly.
  EXPECT_NE(r.out.find("loaded 5 rows of " + other), std::string::npos) << r.out;
  const struct {
    std::string target;
    int rows;
  } expect[] = {{t, 0}, {other, 5}};
  for (const auto& e : expect) {
    cheby_node* list = nullptr;
    const int rc = mt_cheby_query(const_cast<char*>(e.target.c_str()), &list);
    int rows = 0;
    for (cheby_node* n = list; n != nullptr; n = n->next) ++rows;
    // A target with no rows is reported as CHEBY_NO_ROWS rather than an empty CHEBY_OK list.
    EXPECT_EQ(rc, e.rows == 0 ? CHEBY_NO_ROWS : CHEBY_OK) << e.target;
    EXPECT_EQ(rows, e.rows) << e.target;
    mt_cheby().free(&list);
  }
}

TEST_P(DbTool, HelpAndVersionGoToStandardOutput) {
  // With stdout_only set, standard error is discarded, so the help text counts only if it appears
  // on standard output.
  tool_result help = run_tool("--help", true);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: cheby-db init DB\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("cheby-db coverage DB TARGET"), std::string::npos) << help.out;
  tool_result version = run_tool("--version", true);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("cheby-db ") + CHEBY_VERSION + "\n");
  // Wherever it stands.
  EXPECT_EQ(run_tool("coverage " + db_->name() + " --help", true).out, help.out);
}

// Usage errors exit with status 2, while failures met while running (a bad name, a missing table
// or target) exit with status 1.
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
      {"unknown option", "-x init " + db_->name(), 2, "unknown option -x"},
      {"unknown long option", "init " + db_->name() + " --force", 2, "unknown option --force"},
      {"database named like an option", "init -q", 2, "unknown option -q"},
      {"file named like an option", "load " + db_->name() + " --all", 2, "unknown option --all"},
  };
  for (const auto& c : cases) {
    tool_result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
  }
  // Nothing was made under an option's name.
  for (const char* name : {"-q.db", "-x.db", "--force.db"}) {
    // Checks both the SQLite directory and the current directory, since a name taken as a database
    // could land in either.
    EXPECT_FALSE(std::ifstream(db_->dir() + "/" + name).good()) << name;
    EXPECT_FALSE(std::ifstream(name).good()) << name;
  }
}

TEST_P(DbTool, InitCreatesAMissingDatabase) {
  // Derived from the fixture's name, so it is unique in the process and on the shared server.
  const std::string fresh = db_->name() + "_new";
  tool_result r = run_tool("init " + fresh);
  EXPECT_EQ(r.status, 0) << r.out;
  r = run_tool("coverage " + fresh + " NOSUCH");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("rkdb:"), std::string::npos) << "the table must exist: " << r.out;
  // The fixture drops only its own database, so the PostgreSQL database made here would otherwise
  // stay on the shared server.
  if (GetParam() == backend::postgresql) {
    std::string error;
    rkdb::location admin;
    // PostgreSQL cannot drop the database a session is connected to, so the drop goes through the
    // postgres database.
    ASSERT_TRUE(rkdb::resolve(db_->dsquery().c_str(), "postgres", &admin, &error));
    auto conn = rkdb::open(admin, rkdb::open_mode::read_write, &error);
    ASSERT_TRUE(conn != nullptr) << error;
    EXPECT_TRUE(conn->exec_script("DROP DATABASE \"" + fresh + "\" WITH (FORCE)", &error)) << error;
  }
}

// Each test runs once on each backend, with its name suffixed SQLite or PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, DbTool,
                         ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return backend_label(info.param);
                         });

}  // namespace
