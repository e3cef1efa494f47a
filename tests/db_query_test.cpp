// The database polynomial source on both backends: coverage, the point,
// window and all-rows queries, list building and the lookup through
// db_cheby.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "db_support.h"
#include "sources/db/db_cheby.h"
#include "sources/db/mt_cheby_query.h"

namespace {

// The start_time of each node in list order, so comparing vectors checks both which rows came back
// and their order.
std::vector<int> starts_of(const cheby_node* list) {
  std::vector<int> out;
  for (const cheby_node* n = list; n != nullptr; n = n->next) out.push_back(n->start_time);
  return out;
}

// Number of nodes registered for target (first entry of the name).
int registered_nodes(const std::string& target) {
  // Walks the shared registry under its recursive mutex and counts the nodes of the first entry
  // whose target matches. Returns -1 when no entry has the target, telling "never registered"
  // apart from an entry with no nodes.
  std::lock_guard<std::recursive_mutex> lock(mt_cheby::store_mutex());
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (target == e->target) {
      int n = 0;
      for (cheby_node* p = e->head; p != nullptr; p = p->next) ++n;
      return n;
    }
  }
  return -1;
}

// Each test starts and ends under CHEBY_PREPEND, so a test that switches to CHEBY_APPEND leaves no
// trace for the next one; store_ only frees the lists that queries hand back.
class DbQuery : public db_backend_test {
 protected:
  void SetUp() override {
    db_backend_test::SetUp();
    set_build_style(CHEBY_PREPEND);
  }
  void TearDown() override {
    set_build_style(CHEBY_PREPEND);
    db_.reset();
  }
  mt_cheby store_;
};

// Rows inserted out of order: the coverage is the smallest start, -100, and the largest end, 600.
// OTHER's wider row from -9000 to 9000 must not widen it.
TEST_P(DbQuery, CoverageIsSmallestStartAndLargestEnd) {
  const std::string t = unique_target("SUN");
  ASSERT_TRUE(db_->insert(tagged_row(t, 500, 600, 1)));
  ASSERT_TRUE(db_->insert(tagged_row(t, -100, 100, 2)));
  ASSERT_TRUE(db_->insert(tagged_row(t, 100, 500, 3)));
  ASSERT_TRUE(db_->insert(tagged_row("OTHER", -9000, 9000, 4)));
  db_cheby source;
  int start = 7, end = 7;
  EXPECT_EQ(source.find_start_end(const_cast<char*>(t.c_str()), &start, &end), CHEBY_OK);
  EXPECT_EQ(start, -100);
  EXPECT_EQ(end, 600);
}

// A missing target and one whose rows all span 0..0 both give CHEBY_OPEN_ERROR. Starting values of
// 123 and 456 show that start and end really are written, with 0.
TEST_P(DbQuery, CoverageOfMissingOrZeroSpanTargetIsOpenError) {
  const std::string zero = unique_target("ZERO");
  ASSERT_TRUE(db_->insert(tagged_row(zero, 0, 0, 1)));
  ASSERT_TRUE(db_->insert(tagged_row(zero, 0, 0, 2)));
  const struct {
    const char* name;
    std::string target;
  } cases[] = {{"missing target", "NOSUCH"}, {"rows of zero span", zero}};
  for (const auto& c : cases) {
    db_cheby source;
    int start = 123, end = 456;  // the aggregate's nulls arrive as 0
    EXPECT_EQ(source.find_start_end(const_cast<char*>(c.target.c_str()), &start, &end),
              CHEBY_OPEN_ERROR) << c.name;
    EXPECT_EQ(start, 0) << c.name;
    EXPECT_EQ(end, 0) << c.name;
  }
}

// The requested time is cut toward zero, not floored: 100.9 becomes 100, which row [50, 100] holds
// at its end; -0.5 becomes 0, which row [0, 10] holds at its start; -1.0 stays -1 and lies before
// every row.
TEST_P(DbQuery, PointQueryTruncatesTimeTowardZero) {
  const std::string t = unique_target("TRUNC");
  ASSERT_TRUE(db_->insert(tagged_row(t, 50, 100, 1)));
  ASSERT_TRUE(db_->insert(tagged_row(t, 0, 10, 2)));
  const struct {
    const char* name;
    double time;
    int expect_start;  // -1: no row
  } cases[] = {
      {"100.9 uses second 100, end_time 100 qualifies", 100.9, 50},
      {"-0.5 uses second 0, start_time 0 qualifies", -0.5, 0},
      {"-1.0 is before every row", -1.0, -1},
      {"101.0 is after every row", 101.0, -1},
      {"start boundary inclusive", 50.0, 50},
  };
  for (const auto& c : cases) {
    cheby_node* list = reinterpret_cast<cheby_node*>(0x1);  // must be overwritten
    const int rc = mt_cheby_query(const_cast<char*>(t.c_str()), c.time, &list);
    if (c.expect_start < 0) {
      EXPECT_EQ(rc, CHEBY_NO_ROWS) << c.name;
      // On no rows the list pointer must be set to null, not left at the sentinel.
      EXPECT_EQ(list, nullptr) << c.name;
    } else {
      EXPECT_EQ(rc, CHEBY_OK) << c.name;
      ASSERT_NE(list, nullptr) << c.name;
      EXPECT_EQ(starts_of(list), std::vector<int>{c.expect_start}) << c.name;
      store_.free(&list);
    }
  }
}

TEST_P(DbQuery, RowCopiesEveryColumnAndAll26CoefficientsWhateverTheDegree) {
  const std::string t = unique_target("DEG5");
  db_row r = tagged_row(t, 1000, 2000, 1, 5);
  r.create_date = 424242;
  // Values beyond the degree are stored too; exact doubles must survive.
  for (int a = 0; a < 3; ++a) {
    for (int k = 6; k < 26; ++k) r.coef[a][k] = (a + 1) * 1e-3 * k;
  }
  // Values that need every bit of a double (1/3), a very large magnitude and a very small one:
  // exact equality after the round trip shows the backend loses no precision.
  r.coef[0][0] = 1.0 / 3.0;
  r.coef[1][1] = -6.02214076e23;
  r.coef[2][2] = 4.9e-300;
  ASSERT_TRUE(db_->insert(r));
  cheby_node* list = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 1500.0, &list), CHEBY_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->start_time, 1000);
  EXPECT_EQ(list->end_time, 2000);
  EXPECT_EQ(list->create_date, 424242);
  EXPECT_EQ(list->degree, 5);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < 26; ++k) {
      EXPECT_EQ(list->coef[a][k], r.coef[a][k]) << "axis " << a << " order " << k;
    }
  }
  store_.free(&list);

  // Evaluation uses the orders up to the degree only: at the midpoint
  // (x = 0) the series is c0/2 - c2 + c4, whatever lies above order 5.
  db_cheby source;
  double state[6] = {0};
  ASSERT_EQ(source.eval(const_cast<char*>(t.c_str()), CHEBY_POS, 1500.0, state), CHEBY_OK);
  for (int a = 0; a < 3; ++a) {
    const double expected = r.coef[a][0] / 2.0 - r.coef[a][2] + r.coef[a][4];
    // The tolerance scales with the largest coefficient, about 6e23, so it is near 6e11 for every
    // axis.
    EXPECT_NEAR(state[a], expected, 1e-12 * std::fabs(r.coef[1][1])) << "axis " << a;
  }
}

// Only target, span and degree are given; create_date and all 78 coefficients come back as 0.
TEST_P(DbQuery, NullColumnsArriveAsZero) {
  const std::string t = unique_target("NULLS");
  ASSERT_TRUE(db_->exec("INSERT INTO qtmchebychev (target_id, start_time, end_time, degree) "
                        "VALUES ('" + t + "', 10, 20, 3)"));
  cheby_node* list = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 15.0, &list), CHEBY_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->create_date, 0);
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < 26; ++k) EXPECT_EQ(list->coef[a][k], 0.0);
  }
  store_.free(&list);
}

// Among the rows covering the requested second, the one with the greatest
// start_time answers, then the greatest end_time, then the greatest
// create_date (null counting as 0), whatever order the rows went in and
// whatever order the database would deliver them in.
TEST_P(DbQuery, CoveringRowOfGreatestStartThenEndThenCreateDateAnswers) {
  struct span {
    int start, end, create;  // create INT_MIN: a null create_date
  };
  // INT_MIN marks a row whose create_date is set to NULL after insertion.
  const int kNull = INT_MIN;
  const struct {
    const char* name;
    std::vector<span> rows;
    double time;
    int answer;  // index into rows; -1: no row answers
  } cases[] = {
      {"later start wins", {{0, 100, 5}, {50, 150, 1}}, 75.0, 1},
      {"later start wins even if shorter", {{0, 1000, 9}, {40, 60, 1}, {80, 90, 1}}, 50.5, 1},
      {"same start: later end wins", {{50, 200, 1}, {50, 100, 9}}, 75.0, 0},
      {"same span: later create_date wins", {{10, 20, 1000}, {10, 20, 3000}, {10, 20, 2000}},
       15.0, 1},
      {"same span: null create_date counts as 0", {{10, 20, -5}, {10, 20, kNull}}, 15.0, 1},
      {"a long row reaches past shorter later ones", {{0, 1000, 1}, {500, 600, 1}}, 700.0, 0},
      {"the answer may start long before the second",
       {{0, 100000, 1}, {10, 20, 1}, {30, 40, 1}, {99990, 99995, 1}}, 99997.0, 0},
      {"a span beyond 32 bits", {{-2000000000, 2000000000, 1}, {-100, -50, 1}}, 0.0, 0},
      {"a gap between rows answers nothing", {{0, 10, 1}, {20, 30, 1}, {0, 5, 1}}, 15.0, -1},
      {"after every row answers nothing", {{0, 10, 1}, {20, 30, 1}}, 31.0, -1},
  };
  for (const auto& c : cases) {
    // Each case twice: rows inserted in the listed order and reversed, so
    // that insertion order cannot pick the row.
    for (int reversed = 0; reversed < 2; ++reversed) {
      SCOPED_TRACE(std::string(c.name) + (reversed ? ", reversed" : ""));
      const std::string t = unique_target("PICK");
      std::vector<db_row> rows;
      for (size_t i = 0; i < c.rows.size(); ++i) {
        db_row r = tagged_row(t, c.rows[i].start, c.rows[i].end, 10.0 * (i + 1), 7);
        // The expected row carries 0 where the database holds NULL, as the answer should read it.
        r.create_date = c.rows[i].create == kNull ? 0 : c.rows[i].create;
        rows.push_back(r);
      }
      for (size_t k = 0; k < rows.size(); ++k) {
        const size_t i = reversed ? rows.size() - 1 - k : k;
        ASSERT_TRUE(db_->insert(rows[i]));
        if (c.rows[i].create == kNull) {
          // The row is found again by the tag it was inserted with, 10 (i + 1).
          ASSERT_TRUE(db_->exec("UPDATE qtmchebychev SET create_date = NULL WHERE target_id = '" +
                                t + "' AND xc_01 = " + std::to_string(10.0 * (i + 1))));
        }
      }
      cheby_node* list = nullptr;
      const int rc = mt_cheby_query(const_cast<char*>(t.c_str()), c.time, &list);
      // Traced for "a gap between rows": second 15 lies past [0, 10] and [0, 5] and before [20,
      // 30], so nothing covers it.
      if (c.answer < 0) {
        EXPECT_EQ(rc, CHEBY_NO_ROWS);
        EXPECT_EQ(list, nullptr);
        continue;
      }
      const db_row& want = rows[c.answer];
      ASSERT_EQ(rc, CHEBY_OK);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->next, nullptr) << "the point query answers with one row";
      EXPECT_EQ(list->start_time, want.start_time);
      EXPECT_EQ(list->end_time, want.end_time);
      EXPECT_EQ(list->create_date, want.create_date);
      EXPECT_EQ(list->coef[0][0], want.coef[0][0]) << "the row's own coefficients";
      store_.free(&list);

      // The lookup registers that row and answers from it.
      db_cheby source;
      double state[6] = {0};
      ASSERT_EQ(source.eval(const_cast<char*>(t.c_str()), CHEBY_POS, c.time, state), CHEBY_OK);
      // eval registers exactly the one node the point query answered with.
      EXPECT_EQ(registered_nodes(t), 1);
      double expected[3];
      // The expected position is the series summed directly, independently of eval.
      direct_position(want, c.time, expected);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(state[a], expected[a], kSumTolerance) << a;
    }
  }
}

// A row is kept when it ends after the window's start and starts before its end: for (100, 200),
// [0, 100] and [200, 300] fall out, [100, 150] stays, and OTHER's row never counts.
TEST_P(DbQuery, WindowQueryBoundsAndOrderUnderBothBuildStyles) {
  const std::string t = unique_target("WIN");
  // Inserted out of order, so that the ordering clause is what sorts them.
  ASSERT_TRUE(db_->insert(tagged_row(t, 180, 260, 4)));
  ASSERT_TRUE(db_->insert(tagged_row(t, 0, 100, 1)));    // ends at 100: out
  ASSERT_TRUE(db_->insert(tagged_row(t, 200, 300, 5)));  // starts at 200: out
  ASSERT_TRUE(db_->insert(tagged_row(t, 150, 199, 3)));
  ASSERT_TRUE(db_->insert(tagged_row(t, 100, 150, 2)));
  ASSERT_TRUE(db_->insert(tagged_row("OTHER", 120, 130, 9)));
  const struct {
    const char* name;
    build_type style;
    std::vector<int> starts;
  } cases[] = {
      {"prepend holds descending start", CHEBY_PREPEND, {180, 150, 100}},
      {"append holds ascending start", CHEBY_APPEND, {100, 150, 180}},
  };
  for (const auto& c : cases) {
    set_build_style(c.style);
    cheby_node* list = nullptr;
    EXPECT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 100.0, 200.0, &list), CHEBY_OK)
        << c.name;
    EXPECT_EQ(starts_of(list), c.starts) << c.name;
    store_.free(&list);
  }
  // Window fractions truncate toward zero: (99.9, 100.9) is (99, 100).
  set_build_style(CHEBY_APPEND);
  cheby_node* list = nullptr;
  EXPECT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 99.9, 100.9, &list), CHEBY_OK);
  EXPECT_EQ(starts_of(list), std::vector<int>{0});
  store_.free(&list);
  // [200, 300] ends at 300, not after it, so the window (300, 400) holds no row.
  EXPECT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), 300.0, 400.0, &list), CHEBY_NO_ROWS);
  EXPECT_EQ(list, nullptr);
}

// The order the database delivers is not fixed by the test; only that the prepended list is the
// appended one reversed, holding the target's five rows and none of OTHER's.
TEST_P(DbQuery, AllRowsQueryFollowsDeliveryOrderReversedUnderPrepend) {
  const std::string t = unique_target("ALL");
  for (int i : {3, 1, 4, 0, 2}) ASSERT_TRUE(db_->insert(tagged_row(t, i * 100, i * 100 + 50, i)));
  ASSERT_TRUE(db_->insert(tagged_row("OTHER", 0, 50, 9)));
  set_build_style(CHEBY_APPEND);
  cheby_node* appended = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), &appended), CHEBY_OK);
  set_build_style(CHEBY_PREPEND);
  cheby_node* prepended = nullptr;
  ASSERT_EQ(mt_cheby_query(const_cast<char*>(t.c_str()), &prepended), CHEBY_OK);
  std::vector<int> forward = starts_of(appended);
  std::vector<int> backward = starts_of(prepended);
  EXPECT_EQ(forward.size(), 5u);
  std::vector<int> reversed(backward.rbegin(), backward.rend());
  EXPECT_EQ(forward, reversed);
  store_.free(&appended);
  store_.free(&prepended);

  cheby_node* none = nullptr;
  EXPECT_EQ(mt_cheby_query(const_cast<char*>("NOSUCH"), &none), CHEBY_NO_ROWS);
  EXPECT_EQ(none, nullptr);
}

// Time 10 fetches [0, 100]; 90 lies in that registered node, so nothing is fetched; 150 lies
// outside it and fetches [100, 200].
TEST_P(DbQuery, LookupFetchesLazilyAndServesFetchedIntervalsFromTheRegistry) {
  const std::string t = unique_target("LAZY");
  ASSERT_TRUE(db_->insert(tagged_row(t, 0, 100, 1)));
  ASSERT_TRUE(db_->insert(tagged_row(t, 100, 200, 2)));
  db_cheby source;
  double state[6] = {0};
  char* name = const_cast<char*>(t.c_str());
  ASSERT_EQ(source.eval(name, CHEBY_POS, 10.0, state), CHEBY_OK);
  EXPECT_EQ(registered_nodes(t), 1);
  ASSERT_EQ(source.eval(name, CHEBY_POS, 90.0, state), CHEBY_OK);
  EXPECT_EQ(registered_nodes(t), 1) << "a covered time must not fetch again";
  ASSERT_EQ(source.eval(name, CHEBY_POS, 150.0, state), CHEBY_OK);
  EXPECT_EQ(registered_nodes(t), 2);

  // The row is still served after it is deleted: it was fetched once.
  ASSERT_TRUE(db_->exec("DELETE FROM qtmchebychev"));
  EXPECT_EQ(source.eval(name, CHEBY_POS, 50.0, state), CHEBY_OK);
  double untouched[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(source.eval(name, CHEBY_POS, 250.0, untouched), CHEBY_NO_ROWS);
  EXPECT_EQ(untouched[0], -1);
}

// A time in the fraction of a second past a row's end is answered from that
// row, fetched again each time since its node does not cover the time; the
// list already holds that row, so it is not registered again and repeated
// requests leave the registry as it was.
TEST_P(DbQuery, HalfSecondPastEndIsAnsweredFromTheRowWithoutRegisteringItAgain) {
  // 100.5 is cut to 100, which row [0, 100] holds, but its node does not cover 100.5, so each of
  // the 200 requests queries again and must find the row already listed.
  const std::string t = unique_target("HALF");
  const db_row row = tagged_row(t, 0, 100, 1);
  ASSERT_TRUE(db_->insert(row));
  db_cheby source;
  char* name = const_cast<char*>(t.c_str());
  double expected[3];
  direct_position(row, 100.5, expected);
  for (int n = 0; n < 200; ++n) {
    double state[6] = {0};
    ASSERT_EQ(source.eval(name, CHEBY_POS, 100.5, state), CHEBY_OK) << "request " << n;
    for (int a = 0; a < 3; ++a) ASSERT_NEAR(state[a], expected[a], kSumTolerance) << n;
  }
  EXPECT_EQ(registered_nodes(t), 1) << "a repeated row was registered again";
  // A row with the same span but another create_date is another row.
  db_row newer = tagged_row(t, 0, 100, 1);
  newer.create_date = 2000;
  ASSERT_TRUE(db_->insert(newer));
  double state[6] = {0};
  ASSERT_EQ(source.eval(name, CHEBY_POS, 100.5, state), CHEBY_OK);
  EXPECT_EQ(registered_nodes(t), 2);
}

TEST_P(DbQuery, TargetNameIsBoundNotSpliced) {
  const std::string t = unique_target("SAFE");
  ASSERT_TRUE(db_->insert(tagged_row(t, 0, 100, 1)));
  // Names that would change the statement if pasted into its text; none matches a target, and the
  // final lookup shows the table still holds t's row.
  const char* hostile[] = {"x' OR '1'='1", "'; DELETE FROM qtmchebychev; --", "@req_time"};
  for (const char* name : hostile) {
    db_cheby source;
    int start = 0, end = 0;
    EXPECT_EQ(source.find_start_end(const_cast<char*>(name), &start, &end), CHEBY_OPEN_ERROR)
        << name;
    cheby_node* list = nullptr;
    EXPECT_EQ(mt_cheby_query(const_cast<char*>(name), 50.0, &list), CHEBY_NO_ROWS) << name;
  }
  db_cheby source;
  int start = 0, end = 0;
  EXPECT_EQ(source.find_start_end(const_cast<char*>(t.c_str()), &start, &end), CHEBY_OK);
  EXPECT_EQ(end, 100);
}

TEST_P(DbQuery, NewDatabaseSelectionAppliesFromTheNextQuery) {
  test_database other(GetParam());
  ASSERT_EQ(other.error(), "");
  const std::string t = unique_target("SWAP");
  ASSERT_TRUE(db_->insert(tagged_row(t, 0, 100, 1)));
  ASSERT_TRUE(other.insert(tagged_row(t, 0, 555, 1)));
  db_cheby source;
  char* name = const_cast<char*>(t.c_str());
  // Two rounds in both directions, so each switch, not only the first, takes effect on the next
  // query.
  for (int round = 0; round < 2; ++round) {
    int start = 0, end = 0;
    db_->select();
    ASSERT_EQ(source.find_start_end(name, &start, &end), CHEBY_OK);
    EXPECT_EQ(end, 100) << "round " << round;
    other.select();
    ASSERT_EQ(source.find_start_end(name, &start, &end), CHEBY_OK);
    EXPECT_EQ(end, 555) << "round " << round;
  }
}

// Every DbQuery test runs once per backend, named by backend_label.
INSTANTIATE_TEST_SUITE_P(Backends, DbQuery,
                         ::testing::Values(backend::sqlite, backend::postgresql),
                         [](const ::testing::TestParamInfo<backend>& info) {
                           return backend_label(info.param);
                         });

}  // namespace
