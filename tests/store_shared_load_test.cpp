// Loads of a file already loaded and unchanged on disk share the list held
// already: the newest load of a name answers, a changed file is read
// afresh, repeated loads hold no more memory, and changing one holder's
// list leaves the others as they were.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"
#include "polynomial/registry.h"
#include "test_util.h"

namespace {

// A file of target name with nodes [0, 100], [100, 200], ... whose x
// coefficient 0 is 2 value, so that x = value everywhere.
void write_file(const std::string& path, const char* name, double value, int nodes,
                long age_seconds) {
  cheby_node* head = nullptr;
  for (int i = nodes - 1; i >= 0; --i) {
    cheby_node* n = new cheby_node();
    n->start_time = 100 * i;
    n->end_time = 100 * i + 100;
    n->degree = 1;
    n->coef[0][0] = 2.0 * value;
    n->next = head;
    head = n;
  }
  char target[CHEBY_TARGET_NAME_LEN + 1], text[] = "shared";
  std::strcpy(target, name);
  int start = 0, end = 100 * nodes;
  ASSERT_EQ(mt_cheby::file(CHEBY_WRITE, const_cast<char*>(path.c_str()), target, text, &start,
                           &end, &head),
            CHEBY_OK);
  mt_cheby::free(&head);
  // Set the times back, as for a file written long before it is loaded.
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

cheby_error load(const std::string& path, char* target = nullptr) {
  char name[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
  int start, end;
  return mt_cheby::file(CHEBY_READ, const_cast<char*>(path.c_str()),
                        target != nullptr ? target : name, text, &start, &end);
}

double x_of(const char* target, double t) {
  mt_cheby m;
  char name[CHEBY_TARGET_NAME_LEN + 1];
  std::strcpy(name, target);
  double s[6];
  EXPECT_EQ(m.eval(name, CHEBY_POS, t, s), CHEBY_OK);
  return s[0];
}

std::vector<cheby_list*> entries(const char* name) {
  std::vector<cheby_list*> out;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (std::strcmp(e->target, name) == 0) out.push_back(e);
  }
  return out;
}

size_t live_nodes() {
  size_t bodies, nodes;
  cheby_store::counts(&bodies, &nodes);
  return nodes;
}

TEST(SharedLoad, LoadsABAAnswerFromTheNewestAndShareTheList) {
  TempDir dir;
  const std::string a = dir.path("a.poly"), b = dir.path("b.poly");
  write_file(a, "ABA", 1.0, 10, 3600);
  write_file(b, "ABA", 2.0, 10, 3600);
  ASSERT_EQ(load(a), CHEBY_OK);
  EXPECT_EQ(x_of("ABA", 50.0), 1.0);
  ASSERT_EQ(load(b), CHEBY_OK);
  EXPECT_EQ(x_of("ABA", 50.0), 2.0);
  const size_t nodes = live_nodes();
  char target[CHEBY_TARGET_NAME_LEN + 1] = "";
  ASSERT_EQ(load(a, target), CHEBY_OK);
  EXPECT_STREQ(target, "ABA") << "a shared load still reports the file's header";
  EXPECT_EQ(x_of("ABA", 50.0), 1.0);
  EXPECT_EQ(live_nodes(), nodes) << "the third load made a copy";
  const std::vector<cheby_list*> e = entries("ABA");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]->head, e[2]->head);
  EXPECT_NE(e[0]->head, e[1]->head);
}

TEST(SharedLoad, FileChangedOnDiskIsReadAfresh) {
  TempDir dir;
  const std::string p = dir.path("changing.poly");
  struct Change {
    const char* name;
    double value;
    int nodes;
    long age;
  };
  // Each row rewrites the file: a new size; the same size with other times;
  // the same size and contents rewritten just now (times too recent to
  // trust alone: contents compared).
  const Change changes[] = {
      {"first", 1.0, 10, 7200},
      {"size changed", 3.0, 12, 7200},
      {"same size, other times", 4.0, 12, 3600},
      {"same size, written just now", 5.0, 12, 0},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    write_file(p, "CHANGING", c.value, c.nodes, c.age);
    ASSERT_EQ(load(p), CHEBY_OK);
    EXPECT_EQ(x_of("CHANGING", 50.0), c.value);
    EXPECT_EQ(x_of("CHANGING", 100.0 * c.nodes - 1), c.value);
  }
}

TEST(SharedLoad, TenThousandLoadsOfOneFileHoldNoMoreMemory) {
  TempDir dir;
  for (long age : {3600L, 0L}) {
    SCOPED_TRACE(age == 0 ? "a file written just now" : "an old file");
    const std::string p = dir.path("many" + std::to_string(age) + ".poly");
    const char* name = age == 0 ? "MANY-NEW" : "MANY-OLD";
    write_file(p, name, 6.0, 50, age);
    ASSERT_EQ(load(p), CHEBY_OK);
    const size_t nodes = live_nodes();
    size_t bodies = 0, ignored = 0;
    cheby_store::counts(&bodies, &ignored);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(load(p), CHEBY_OK);
    size_t bodies_after = 0;
    cheby_store::counts(&bodies_after, &ignored);
    EXPECT_EQ(live_nodes(), nodes);
    EXPECT_EQ(bodies_after, bodies);
    EXPECT_EQ(entries(name).size(), 1u);
    EXPECT_EQ(x_of(name, 4999.0), 6.0);
  }
}

TEST(SharedLoad, ChangingOneHolderLeavesTheOthersAlone) {
  TempDir dir;
  const std::string a = dir.path("a.poly"), b = dir.path("b.poly");
  write_file(a, "HOLDERS", 1.0, 10, 3600);
  write_file(b, "HOLDERS", 2.0, 10, 3600);
  ASSERT_EQ(load(a), CHEBY_OK);
  ASSERT_EQ(load(b), CHEBY_OK);
  ASSERT_EQ(load(a), CHEBY_OK);
  std::vector<cheby_list*> e = entries("HOLDERS");
  ASSERT_EQ(e.size(), 3u);
  ASSERT_EQ(e[0]->head, e[2]->head);
  auto count = [](cheby_list* entry) {
    int n = 0;
    for (cheby_node* p = entry->head; p != nullptr; p = p->next) ++n;
    return n;
  };

  // Trimming the newest entry's list copies it first.
  mt_cheby::delete_poly(0, 500, &e[0]->head);
  EXPECT_EQ(count(e[0]), 5);
  EXPECT_EQ(count(e[2]), 10) << "the shadowed holder lost nodes";
  mt_cheby m;
  double s[6];
  char name[] = "HOLDERS";
  EXPECT_EQ(m.eval(name, CHEBY_POS, 50.0, s), CHEBY_NO_DATA);

  // The file is unchanged: loading it again shares the untouched list.
  ASSERT_EQ(load(a), CHEBY_OK);
  e = entries("HOLDERS");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0]->head, e[3]->head);
  EXPECT_EQ(x_of("HOLDERS", 50.0), 1.0);

  // Releasing it through the newest entry leaves the older holder whole.
  mt_cheby::free(&e[0]->head);
  EXPECT_EQ(e[0]->head, nullptr);
  EXPECT_EQ(count(e[3]), 10);
  EXPECT_EQ(m.eval(name, CHEBY_POS, 50.0, s), CHEBY_NO_DATA);
}

}  // namespace
