// The database source queried from several threads at once: each thread's
// queries get their own rows, a selection changed meanwhile is read whole,
// and a query waiting on a locked table holds up no other thread's query.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db_support.h"
#include "sources/db/db_cheby.h"
#include "sources/db/db_selection.h"
#include "sources/db/mt_cheby_query.h"

namespace {

const int kThreads = 6;

// Bound against hanging; not a speed requirement.
const auto kWatchdog = std::chrono::seconds(60);

class DbConcurrency : public db_backend_test {};

// Rows [100 i, 100 (i + 1)) of two targets, told apart by their tags: each
// thread asks for its own sequence of times and must get exactly the row
// holding each time, never a row another thread asked for at that moment.
TEST_P(DbConcurrency, ThreadsQueryAtOnceAndEachGetsItsOwnRow) {
  const std::string targets[2] = {unique_target("CA"), unique_target("CB")};
  const int kRows = 40;
  db_->exec("BEGIN");
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(db_->insert(tagged_row(targets[t], 100 * i, 100 * i + 99, 1000 * t + i)));
    }
  }
  db_->exec("COMMIT");
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      db_cheby source;
      unsigned seed = 7u * (k + 1);
      for (int n = 0; n < 60; ++n) {
        seed = seed * 1103515245u + 12345u;
        const int t = (seed >> 8) % 2;
        const int i = (seed >> 12) % kRows;
        cheby_node* list = nullptr;
        if (mt_cheby_query(const_cast<char*>(targets[t].c_str()), 100.0 * i + 50.5, &list) !=
                CHEBY_OK ||
            list == nullptr) {
          ++failed;
          continue;
        }
        if (list->next != nullptr || list->start_time != 100 * i ||
            list->coef[0][0] != 1000.0 * t + i) {
          ++wrong;
        }
        source.free(&list);
        if (n % 10 == 0) {
          int start = 0, end = 0;
          if (source.find_start_end(const_cast<char*>(targets[t].c_str()), &start, &end) !=
                  CHEBY_OK ||
              start != 0 || end != 100 * (kRows - 1) + 99) {
            ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// One thread switches the selection between two databases while others ask
// for coverage: each answer is that of one database or the other, whole.
TEST_P(DbConcurrency, SelectionChangedMeanwhileIsReadWhole) {
  test_database other(GetParam());
  ASSERT_EQ(other.error(), "");
  const std::string t = unique_target("SEL");
  ASSERT_TRUE(db_->insert(tagged_row(t, 0, 100, 1)));
  ASSERT_TRUE(other.insert(tagged_row(t, 0, 555, 1)));
  // The selection names a database on one server, or in one directory: a
  // SQLite database is copied beside the first.
  if (GetParam() == backend::sqlite) {
    std::filesystem::copy_file(other.dir() + "/" + other.name() + ".db",
                               db_->dir() + "/" + other.name() + ".db");
  }
  db_->select();
  // Each change of database reopens the asking thread's connection.
  const int kAsks = 12;
  std::atomic<bool> done{false};
  std::thread selector([&] {
    for (int n = 0; !done.load(); ++n) db_select(n % 2 ? other.name().c_str() : db_->name().c_str());
  });
  std::atomic<int> answered[2] = {{0}, {0}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads - 1; ++k) {
    threads.emplace_back([&] {
      db_cheby source;
      for (int n = 0; n < kAsks; ++n) {
        int start = -1, end = -1;
        const cheby_error rc = source.find_start_end(const_cast<char*>(t.c_str()), &start, &end);
        if (rc == CHEBY_OK && start == 0 && end == 100) {
          ++answered[0];
        } else if (rc == CHEBY_OK && start == 0 && end == 555) {
          ++answered[1];
        } else {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done = true;
  selector.join();
  db_select(db_->name().c_str());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered[0] + answered[1], (kThreads - 1) * kAsks);
}

INSTANTIATE_TEST_SUITE_P(Backends, DbConcurrency,
                         ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return backend_label(info.param);
                         });

// A query waiting on a table that another session holds locked delays
// nothing but itself: a query on another thread, for a target of another
// database, is answered meanwhile, and the waiting one is answered once the
// lock goes.
TEST(DbConcurrencyPostgres, LockedTableDelaysOnlyItsOwnQuery) {
  ASSERT_TRUE(pg_instance::shared().started()) << "test PostgreSQL server did not start";
  test_database locked(backend::postgresql);
  test_database free_db(backend::postgresql);
  ASSERT_EQ(locked.error(), "");
  ASSERT_EQ(free_db.error(), "");
  ASSERT_TRUE(locked.insert(tagged_row("HELD", 0, 100, 1)));
  ASSERT_TRUE(free_db.insert(tagged_row("FREE", 0, 100, 2)));
  // No time limits of the session's own: the waiting query must still be
  // waiting when the other has been answered, however slow the machine.
  setenv("DSQUERY",
         (locked.dsquery() + "?options=-c%20lock_timeout%3D0%20-c%20statement_timeout%3D0").c_str(),
         1);
  ASSERT_TRUE(db_select(locked.name().c_str()));
  ASSERT_TRUE(locked.exec("BEGIN; LOCK TABLE qtmchebychev IN ACCESS EXCLUSIVE MODE"));

  std::future<int> held = std::async(std::launch::async, [] {
    cheby_node* list = nullptr;
    const int rc = mt_cheby_query(const_cast<char*>("HELD"), 50.0, &list);
    const int tag = rc == CHEBY_OK && list != nullptr ? static_cast<int>(list->coef[0][0]) : -1;
    mt_cheby().free(&list);
    return tag;
  });
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    waiting = locked.lock_waiters() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!waiting) {
    locked.exec("ROLLBACK");  // or the waiting query would never return
    FAIL() << "the query never waited for the lock";
  }

  ASSERT_TRUE(db_select(free_db.name().c_str()));
  std::future<int> other = std::async(std::launch::async, [] {
    cheby_node* list = nullptr;
    const int rc = mt_cheby_query(const_cast<char*>("FREE"), 50.0, &list);
    const int tag = rc == CHEBY_OK && list != nullptr ? static_cast<int>(list->coef[0][0]) : -1;
    mt_cheby().free(&list);
    return tag;
  });
  const bool other_in_time = other.wait_for(kWatchdog) == std::future_status::ready;
  const bool held_still_waiting = held.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  ASSERT_TRUE(locked.exec("ROLLBACK"));  // releases the lock in any case
  EXPECT_TRUE(other_in_time) << "a query for another database waited for the lock";
  EXPECT_TRUE(held_still_waiting) << "the locked query came back while the lock was held";
  EXPECT_EQ(other.get(), 2);
  ASSERT_EQ(held.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(held.get(), 1) << "the waiting query is answered from its own database";
  setenv("DSQUERY", locked.dsquery().c_str(), 1);
}

}  // namespace
