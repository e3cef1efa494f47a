// The server against a PostgreSQL database that does not answer: a table
// held locked by another session. The server's query gives up after its
// statement and lock timeouts and the request fails cleanly; requests for
// other targets, of files or of other databases, are answered meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "db_server_support.h"
#include "polynomial/mt_cheby.h"

namespace {

using cheby_e2e::ServerProcess;

// A bound against hanging, far above the 5 s the server's session allows a
// query; not a speed requirement.
const auto kWatchdog = std::chrono::seconds(60);

TEST(DbServerSlow, LockedTableFailsTheRequestCleanlyAndOthersAreAnswered) {
  ASSERT_TRUE(pg_instance::shared().started()) << "test PostgreSQL server did not start";
  test_database db(backend::postgresql);
  ASSERT_EQ(db.error(), "");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.insert(tagged_row("SLOW", 1000 * i, 1000 * (i + 1), i + 0.5)));
  }
  ServerProcess server;
  ASSERT_TRUE(server.start({}, server_env(db))) << server.log();

  // A file target with one node of degree 1: x = 10 + 2 s, y = -s, z = 3,
  // s the normalised time on [0, 1000].
  std::string path = server.dir() + "/file.poly";
  {
    cheby_node* node = new cheby_node{};
    node->end_time = 1000;
    node->degree = 1;
    node->coef[0][0] = 20.0;
    node->coef[0][1] = 2.0;
    node->coef[1][1] = -1.0;
    node->coef[2][0] = 6.0;
    mt_cheby store;
    char target[] = "FILE";
    char text[] = "";
    int start = 0;
    int end = 1000;
    ASSERT_EQ(store.file(CHEBY_WRITE, &path[0], target, text, &start, &end, &node), CHEBY_OK);
    store.free(&node);
  }
  bool ok = false;
  Chebychev::MTCheby_var from_file = create(server, "FILE", path, &ok);
  ASSERT_TRUE(ok) << server.log();
  Chebychev::MTCheby_var from_db = create(server, "SLOW", "QARN_DB=" + db.name(), &ok);
  ASSERT_TRUE(ok) << server.log();
  double got[6];
  ASSERT_TRUE(position(from_db, 500.0, got)) << server.log();  // first interval fetched

  // Another session takes the table and keeps it.
  ASSERT_TRUE(db.exec("BEGIN; LOCK TABLE qtmchebychev IN ACCESS EXCLUSIVE MODE"));
  std::future<bool> blocked = std::async(std::launch::async, [&] {
    double p[6];
    return position(from_db.in(), 1500.0, p);  // needs a row of the second interval
  });
  // Once the server's query waits for the lock, the file target's request
  // queues behind it and must still be answered, right.
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = db.lock_waiters() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "the server's query never waited for the lock";
  std::future<bool> queued = std::async(std::launch::async, [&] {
    double p[6];
    bool good = position(from_file.in(), 250.0, p);
    return good && p[0] == 9.0 && p[1] == 0.5 && p[2] == 3.0;
  });

  bool in_time = blocked.wait_for(kWatchdog) == std::future_status::ready &&
                 queued.wait_for(kWatchdog) == std::future_status::ready;
  ASSERT_TRUE(db.exec("ROLLBACK"));  // releases the lock in any case
  EXPECT_TRUE(in_time) << "a locked table held the server";
  EXPECT_FALSE(blocked.get()) << "a request answered from a locked table";
  EXPECT_TRUE(queued.get()) << "the file target's answer is wrong or missing";
  EXPECT_NE(server.err().find("timeout"), std::string::npos) << server.log();

  // With the table free again the same target answers, the same interval
  // included.
  double want[3];
  for (double t : {1500.0, 2500.0}) {
    ASSERT_TRUE(position(from_db, t, got)) << t << "\n" << server.log();
    // The row of the interval holding t (no two rows share a second there).
    const int i = static_cast<int>(t / 1000);
    direct_position(tagged_row("SLOW", 1000 * i, 1000 * (i + 1), i + 0.5), t, want);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(got[a], want[a], kSumTolerance) << "t " << t << " axis " << a;
    }
  }
  EXPECT_EQ(server.stop(), 0);
}

// A request waiting on a table another session holds locked delays only
// its own target: meanwhile a target of another database is created and
// answered, right. With no lock limit of the session's own, the waiting
// request is answered once the lock goes, from the row of its own database.
TEST(DbServerSlow, LockedTableDelaysOnlyItsOwnTarget) {
  ASSERT_TRUE(pg_instance::shared().started()) << "test PostgreSQL server did not start";
  test_database held_db(backend::postgresql);
  test_database free_db(backend::postgresql);
  ASSERT_EQ(held_db.error(), "");
  ASSERT_EQ(free_db.error(), "");
  const db_row held_row = tagged_row("HELD", 0, 1000, 3.5);
  const db_row free_row = tagged_row("FREE", 0, 1000, 7.5);
  ASSERT_TRUE(held_db.insert(held_row));
  ASSERT_TRUE(free_db.insert(free_row));
  std::map<std::string, std::string> env = server_env(held_db);
  env["DSQUERY"] += "?options=-c%20lock_timeout%3D0%20-c%20statement_timeout%3D0";
  ServerProcess server;
  ASSERT_TRUE(server.start({}, env)) << server.log();
  bool ok = false;
  Chebychev::MTCheby_var held = create(server, "HELD", "QARN_DB=" + held_db.name(), &ok);
  ASSERT_TRUE(ok) << server.log();

  ASSERT_TRUE(held_db.exec("BEGIN; LOCK TABLE qtmchebychev IN ACCESS EXCLUSIVE MODE"));
  std::future<bool> waiting_answer = std::async(std::launch::async, [&] {
    double p[6];
    double want[3];
    direct_position(held_row, 250.0, want);
    return position(held.in(), 250.0, p) && std::fabs(p[0] - want[0]) <= kSumTolerance;
  });
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = held_db.lock_waiters() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!waiting) {
    held_db.exec("ROLLBACK");  // or the request would wait for ever
    FAIL() << "the server's query never waited for the lock\n" << server.log();
  }

  std::future<bool> other = std::async(std::launch::async, [&] {
    bool made = false;
    Chebychev::MTCheby_var free_target = create(server, "FREE", "QARN_DB=" + free_db.name(), &made);
    double p[6];
    double want[3];
    direct_position(free_row, 600.0, want);
    bool right = made && position(free_target.in(), 600.0, p);
    for (int a = 0; a < 3 && right; ++a) right = std::fabs(p[a] - want[a]) <= kSumTolerance;
    return right;
  });
  const bool other_in_time = other.wait_for(kWatchdog) == std::future_status::ready;
  const bool still_waiting =
      waiting_answer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  ASSERT_TRUE(held_db.exec("ROLLBACK"));  // releases the lock in any case
  EXPECT_TRUE(other_in_time) << "another database's target waited for the lock";
  EXPECT_TRUE(still_waiting) << "the locked target answered while the lock was held";
  EXPECT_TRUE(other.get()) << "the other target's answer is wrong or missing\n" << server.log();
  ASSERT_EQ(waiting_answer.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_TRUE(waiting_answer.get()) << "the waiting request was not answered from its row\n"
                                    << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The limits a PostgreSQL session of the server gets, and how the URI's
// options parameter replaces them.
TEST(DbSessionLimits, ReadOnlySessionsHaveTimeoutsTheUriCanSet) {
  ASSERT_TRUE(pg_instance::shared().started()) << "test PostgreSQL server did not start";
  test_database db(backend::postgresql);
  ASSERT_EQ(db.error(), "");
  struct Case {
    const char* name;
    std::string uri_suffix;
    rkdb::open_mode mode;
    const char* statement_timeout;
    const char* lock_timeout;
  } cases[] = {
      {"read-only, defaults", "", rkdb::open_mode::read_only, "5s", "5s"},
      {"statement timeout from the URI", "?options=-c%20statement_timeout%3D20s",
       rkdb::open_mode::read_only, "20s", "5s"},
      {"lock timeout turned off by the URI", "?options=-c%20lock_timeout%3D0",
       rkdb::open_mode::read_only, "5s", "0"},
      {"read-write session, no limits", "", rkdb::open_mode::read_write, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dsquery = db.dsquery() + c.uri_suffix;
    rkdb::location where;
    std::string error;
    ASSERT_TRUE(rkdb::resolve(dsquery.c_str(), db.name().c_str(), &where, &error)) << error;
    std::unique_ptr<rkdb::connection> conn = rkdb::open(where, c.mode, &error);
    ASSERT_TRUE(conn) << error;
    auto setting_is = [&](const char* name, const char* want) {
      bool same = conn->execute("SELECT (current_setting($1) = $2)::int",
                                {rkdb::value::of_text(name), rkdb::value::of_text(want)},
                                &error) &&
                  conn->step(&error) == 1 && conn->column_int(0) == 1;
      conn->finish();
      return same;
    };
    EXPECT_TRUE(setting_is("statement_timeout", c.statement_timeout)) << error;
    EXPECT_TRUE(setting_is("lock_timeout", c.lock_timeout)) << error;
  }
}

}  // namespace
