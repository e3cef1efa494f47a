// The site database library on both backends: its call contract, the
// database name rule, read-only access, message hygiene and reconnection.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/rkdb.h"
#include "db_support.h"

namespace {

struct reported {
  std::string backend;
  std::string database;
  std::string message;
};
std::vector<reported> errors;

void capture(int, const char*, const char* backend, const char* database, const char* message) {
  errors.push_back({backend, database, message});
}

// Sets up handle 1 for a read query on the selected database.
int setup(int access = RKDB_READ) {
  return orkdb_query_setup(1, "test_query", access, 2, "DSQUERY", "QARN_DB", &capture);
}

// Runs a query of start times of target, ascending; returns them, or the
// fetch code that ended the loop in *end_code.
std::vector<int> start_times(const std::string& target, int* end_code) {
  std::vector<int> out;
  int value = -1;
  setup();
  rkdb_string_param(1, "t", target.c_str());
  rkdb_bind_int(1, "S", &value);  // column names match without regard to case
  rkdb_query(1, "SELECT start_time s FROM qtmchebychev ");
  rkdb_query(1, "WHERE target_id = @t ORDER BY start_time");
  int rc;
  while ((rc = orkdb_get_exec(1)) == RKDB_OK) out.push_back(value);
  *end_code = rc;
  rkdb_close_query(1);
  return out;
}

class DbLibrary : public db_backend_test {
 protected:
  void SetUp() override {
    db_backend_test::SetUp();
    errors.clear();
  }
};

TEST_P(DbLibrary, DeliversRowsIntoBindingsAndCountSurvivesClose) {
  for (int s : {30, 10, 20}) ASSERT_TRUE(db_->insert(tagged_row("A", s, s + 5, 1)));
  int end_code = 0;
  EXPECT_EQ(start_times("A", &end_code), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(end_code, RKDB_NO_MORE_ROWS);
  EXPECT_EQ(rkdb_record_count(1), 3);
  EXPECT_TRUE(errors.empty());
  // A later fetch after the end still delivers nothing.
  EXPECT_EQ(start_times("B", &end_code), std::vector<int>{});
  EXPECT_EQ(rkdb_record_count(1), 0);
}

TEST_P(DbLibrary, BrokenQueriesFailTheFetchAndAreReported) {
  ASSERT_TRUE(db_->insert(tagged_row("A", 1, 2, 1)));
  const struct {
    const char* name;
    const char* text;
    const char* bound_column;
    bool set_param;
  } cases[] = {
      {"parameter never set", "SELECT start_time s FROM qtmchebychev WHERE target_id = @t", "s",
       false},
      {"bound column not in the result", "SELECT start_time s FROM qtmchebychev", "nosuch", true},
      {"statement the server rejects", "SELECT nosuch_column s FROM qtmchebychev", "s", true},
      {"lone @ in the text", "SELECT start_time s FROM qtmchebychev WHERE 1 = @", "s", true},
  };
  for (const auto& c : cases) {
    errors.clear();
    int value = 0;
    ASSERT_EQ(setup(), RKDB_OK) << c.name;
    if (c.set_param) rkdb_string_param(1, "t", "A");
    rkdb_bind_int(1, c.bound_column, &value);
    rkdb_query(1, c.text);
    EXPECT_EQ(orkdb_get_exec(1), RKDB_QUERY_ERROR) << c.name;
    EXPECT_EQ(orkdb_get_exec(1), RKDB_NO_MORE_ROWS) << c.name;
    rkdb_close_query(1);
    EXPECT_EQ(rkdb_record_count(1), 0) << c.name;
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].database, db_->name()) << c.name;
  }
  // The handle works again afterwards.
  int end_code = 0;
  EXPECT_EQ(start_times("A", &end_code), std::vector<int>{1});
}

TEST_P(DbLibrary, DatabaseNameOutsideTheRuleOpensNothing) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"path separator", "a/b"},
      {"parent directory", ".."},
      {"relative path", "../" + db_->name()},
      {"quote", "x\"y"},
      {"semicolon", "x;DROP"},
      {"blank", "two words"},
      {"URI-like", "host=evil"},
      {"non-ASCII", "caf\xc3\xa9"},
      {"65 characters", std::string(65, 'a')},
  };
  for (const auto& c : cases) {
    errors.clear();
    setenv("QARN_DB", c.value.c_str(), 1);
    int value = 42;
    EXPECT_EQ(setup(), RKDB_BAD_NAME) << c.name;
    rkdb_bind_int(1, "s", &value);
    rkdb_query(1, "SELECT 7 s");
    EXPECT_NE(orkdb_get_exec(1), RKDB_OK) << c.name;
    rkdb_close_query(1);
    EXPECT_EQ(value, 42) << c.name;
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].database, "?") << c.name;
    EXPECT_NE(errors[0].message.find("database name refused"), std::string::npos) << c.name;
  }
  unsetenv("QARN_DB");
  errors.clear();
  EXPECT_EQ(setup(), RKDB_BAD_NAME) << "unset QARN_DB";
  rkdb_close_query(1);
  // Nothing was created next to the test database.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(db_->dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, GetParam() == backend::sqlite ? 1 : 0);

  // The longest name the rule admits reaches the backend (which lacks it).
  setenv("QARN_DB", std::string(64, 'a').c_str(), 1);
  errors.clear();
  EXPECT_EQ(setup(), RKDB_CONNECT_ERROR);
  rkdb_close_query(1);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(db_->dir() + "/" + std::string(64, 'a') + ".db"));
}

TEST_P(DbLibrary, ReadAccessCannotWrite) {
  ASSERT_TRUE(db_->insert(tagged_row("A", 1, 2, 1)));
  ASSERT_EQ(setup(RKDB_READ), RKDB_OK);
  rkdb_query(1, "DELETE FROM qtmchebychev");
  EXPECT_EQ(orkdb_get_exec(1), RKDB_QUERY_ERROR);
  rkdb_close_query(1);
  EXPECT_EQ(errors.size(), 1u);
  int end_code = 0;
  EXPECT_EQ(start_times("A", &end_code), std::vector<int>{1}) << "the row must still be there";
}

TEST_P(DbLibrary, MissingDatabaseIsNotCreated) {
  setenv("QARN_DB", "nosuchdb", 1);
  EXPECT_EQ(setup(), RKDB_CONNECT_ERROR);
  EXPECT_EQ(orkdb_get_exec(1), RKDB_CONNECT_ERROR);
  EXPECT_EQ(orkdb_get_exec(1), RKDB_NO_MORE_ROWS);
  rkdb_close_query(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].database, "nosuchdb");
  EXPECT_EQ(errors[0].backend, GetParam() == backend::sqlite ? "sqlite" : "postgresql");
  EXPECT_FALSE(std::filesystem::exists(db_->dir() + "/nosuchdb.db"));
}

INSTANTIATE_TEST_SUITE_P(Backends, DbLibrary,
                         ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return backend_label(info.param);
                         });

TEST(DbServerSpec, RefusedSpecificationsAreNotEchoed) {
  const char* specs[] = {"mysql://root:hunter2@host/db", "sqlite", "postgresql://u:hunter2@h/adb",
                         "postgresql://u:hunter2@h:notaport%zz"};
  for (const char* spec : specs) {
    errors.clear();
    setenv("DSQUERY", spec, 1);
    setenv("QARN_DB", "qarn", 1);
    EXPECT_EQ(setup(), RKDB_BAD_NAME) << spec;
    rkdb_close_query(1);
    ASSERT_EQ(errors.size(), 1u) << spec;
    EXPECT_EQ(errors[0].message.find("hunter2"), std::string::npos) << spec;
  }
}

TEST(DbPostgres, PasswordNeverAppearsInMessages) {
  const pg_instance& pg = pg_instance::shared();
  ASSERT_TRUE(pg.started());
  std::string uri = pg.dsquery();  // postgresql://cheby@127.0.0.1:PORT
  const std::string secret = "Sekr3tPassw0rd";
  const std::string with_wrong = "postgresql://cheby:" + secret + uri.substr(uri.find('@'));
  const std::string with_right = "postgresql://cheby:" + pg.password() + uri.substr(uri.find('@'));
  const struct {
    const char* name;
    std::string dsquery;
    std::string password;
  } cases[] = {
      {"wrong password", with_wrong, secret},
      {"right password, missing database", with_right, pg.password()},
  };
  unsetenv("PGPASSFILE");
  for (const auto& c : cases) {
    errors.clear();
    setenv("DSQUERY", c.dsquery.c_str(), 1);
    setenv("QARN_DB", "nosuchdb", 1);
    EXPECT_EQ(setup(), RKDB_CONNECT_ERROR) << c.name;
    rkdb_close_query(1);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].message.find(c.password), std::string::npos) << errors[0].message;
    EXPECT_NE(errors[0].message, "") << c.name;
  }
  setenv("PGPASSFILE", pg.pgpass().c_str(), 1);
}

TEST(DbPostgres, ServerRestartIsSurvivedWithoutReopeningByHand) {
  pg_instance own;  // a server of its own: the shared one stays up
  ASSERT_TRUE(own.started());
  test_database db(backend::postgresql, &own);
  ASSERT_EQ(db.error(), "");
  ASSERT_TRUE(db.insert(tagged_row("A", 1, 2, 1)));
  errors.clear();
  int end_code = 0;
  ASSERT_EQ(start_times("A", &end_code), std::vector<int>{1});

  ASSERT_EQ(own.command("stop"), 0);
  EXPECT_EQ(start_times("A", &end_code), std::vector<int>{});
  EXPECT_NE(end_code, RKDB_NO_MORE_ROWS) << "a failure, not an empty answer";
  EXPECT_FALSE(errors.empty());

  ASSERT_EQ(own.command("start"), 0);
  errors.clear();
  EXPECT_EQ(start_times("A", &end_code), std::vector<int>{1});
  EXPECT_TRUE(errors.empty());

  // A restart between two queries leaves a connection that only the next
  // statement finds dead: it is resent on a fresh one, silently.
  ASSERT_EQ(own.command("stop"), 0);
  ASSERT_EQ(own.command("start"), 0);
  EXPECT_EQ(start_times("A", &end_code), std::vector<int>{1});
  EXPECT_TRUE(errors.empty());
}

}  // namespace
