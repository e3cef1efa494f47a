// The lookup index against a plain walk of the registered list: random
// overlapping, touching and unordered lists changed by fetches, trims,
// releases, fits, loads and entries put in front by hand.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"

namespace {

cheby_list* first_entry(const char* name) {
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (std::strcmp(e->target, name) == 0) return e;
  }
  return nullptr;
}

// The specified walk: the first node in list order covering t.
cheby_node* walk(const char* name, double t) {
  cheby_list* e = first_entry(name);
  if (e == nullptr) return nullptr;
  for (cheby_node* n = e->head; n != nullptr; n = n->next) {
    if (n->start_time <= t && t <= n->end_time) return n;
  }
  return nullptr;
}

std::vector<cheby_node*> nodes_of(const char* name) {
  std::vector<cheby_node*> out;
  cheby_list* e = first_entry(name);
  for (cheby_node* n = e != nullptr ? e->head : nullptr; n != nullptr; n = n->next) {
    out.push_back(n);
  }
  return out;
}

// Puts an entry named name holding head in front of the registry, as
// outside code may do.
void put_in_front(const char* name, cheby_node* head) {
  cheby_list* e = new cheby_list();
  std::strcpy(e->target, name);
  e->head = head;
  e->next = mt_cheby::cheby_head;
  mt_cheby::cheby_head = e;
}

cheby_node* make_node(int start, int end, int create_date = 0) {
  cheby_node* n = new cheby_node();
  n->start_time = start;
  n->end_time = end;
  n->create_date = create_date;
  n->degree = 1;
  for (int a = 0; a < 3; ++a) n->coef[a][0] = start + a;
  return n;
}

// Hands out the node put in next, and moves steadily along x for fits.
class scripted_source : public mt_cheby {
 public:
  cheby_node* next = nullptr;
  int fetches = 0;
  cheby_error get_poly(char*, double, cheby_node** node) override {
    ++fetches;
    if (next == nullptr) return CHEBY_NO_DATA;
    *node = next;
    next = nullptr;
    return CHEBY_OK;
  }
  cheby_error get_state(double* time, double, cheby_pos_vel, double* state) override {
    state[0] = 7000.0 + *time;
    state[1] = 100.0;
    state[2] = -50.0;
    state[3] = 1.0;
    state[4] = 0.0;
    state[5] = 0.0;
    return CHEBY_OK;
  }
};

struct random_lists {
  std::mt19937 rng{12345};
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // A node somewhere in [0, 1000]: mostly ordinary, some touching a
  // neighbour, some a single second long, some ending before they start.
  cheby_node* node(const std::vector<cheby_node*>& existing) {
    const int kind = uniform(0, 9);
    int start = uniform(-20, 1000);
    int length = uniform(1, 150);
    if (kind == 0) length = 0;
    if (kind == 1) length = -uniform(1, 5);
    if (kind == 2 && !existing.empty()) start = existing[uniform(0, existing.size() - 1)]->end_time;
    return make_node(start, start + length, uniform(0, 1));
  }

  // A third of the lists are even (each node starting where the one
  // before ends, all of one length), as fitted files are; the index finds
  // nodes of such lists by another path.
  cheby_node* list(int n) {
    std::vector<cheby_node*> made;
    cheby_node* head = nullptr;
    cheby_node** tail = &head;
    const bool even = uniform(0, 2) == 0;
    const int even_start = uniform(-20, 500);
    const int even_length = uniform(1, 60);
    for (int i = 0; i < n; ++i) {
      cheby_node* x = even ? make_node(even_start + i * even_length,
                                       even_start + (i + 1) * even_length, uniform(0, 1))
                           : node(made);
      made.push_back(x);
      *tail = x;
      tail = &x->next;
    }
    return head;
  }

  double time() {
    const int t = uniform(-40, 1200);
    switch (uniform(0, 2)) {
      case 0:
        return t;
      case 1:
        return t + 0.5;
      default:
        return t - 1e-9 * uniform(1, 1000);
    }
  }
};

// Looking another target up first leaves this thread's cache elsewhere, so
// the answer comes from the index (or the source), as the walk would give.
cheby_node* fresh_lookup(mt_cheby& store, char* name, double t, cheby_error* err) {
  char other[] = "index-other";
  cheby_error ignored;
  mt_cheby plain;  // the base source: asks no scripted node away
  plain.find_node(other, 0.0, &ignored);
  return store.find_node(name, t, err);
}

TEST(StoreIndex, RandomListsAnswerAsTheWalkThroughEveryChange) {
  random_lists r;
  scripted_source store;
  char name[] = "index-random";
  char path_text[] = "index test";
  const std::string path = "/tmp/cheby-index-" + std::to_string(getpid()) + ".poly";

  // A first list put in front by hand, as outside code may do.
  put_in_front(name, r.list(40));

  int checked = 0, inserted = 0, twins = 0;
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int op = r.uniform(0, 99);
    if (op < 85) {
      const double t = r.time();
      cheby_node* expect = walk(name, t);
      const std::vector<cheby_node*> before = nodes_of(name);
      cheby_node* offered = nullptr;
      cheby_node* twin = nullptr;
      if (expect == nullptr && r.uniform(0, 3) > 0) {
        // Sometimes a row the list holds already comes back.
        if (!before.empty() && r.uniform(0, 4) == 0) {
          const cheby_node* old = before[r.uniform(0, before.size() - 1)];
          offered = make_node(old->start_time, old->end_time, old->create_date);
        } else {
          offered = r.node(before);
        }
        for (cheby_node* n : before) {
          if (n->start_time == offered->start_time && n->end_time == offered->end_time &&
              n->create_date == offered->create_date) {
            twin = n;
            break;
          }
        }
        store.next = offered;
      }
      cheby_error err = CHEBY_OK;
      cheby_node* got = fresh_lookup(store, name, t, &err);
      store.next = nullptr;
      if (expect != nullptr) {
        ASSERT_EQ(got, expect) << "t " << t;
        ++checked;
      } else if (offered == nullptr) {
        ASSERT_EQ(got, nullptr) << "t " << t;
        ASSERT_EQ(err, CHEBY_NO_DATA);
      } else if (twin != nullptr) {
        ASSERT_EQ(got, twin) << "a row held already must answer";
        ASSERT_EQ(nodes_of(name), before) << "a row held already was registered again";
        ++twins;
      } else {
        ASSERT_EQ(got, offered);
        std::vector<cheby_node*> expect_list = before;
        size_t at = 0;
        while (at < before.size() && before[at]->start_time < offered->end_time) ++at;
        expect_list.insert(expect_list.begin() + static_cast<long>(at), offered);
        ASSERT_EQ(nodes_of(name), expect_list) << "insertion out of place";
        ++inserted;
      }
    } else if (op < 93) {
      const int a = r.uniform(-20, 1000);
      store.delete_poly(a, a + r.uniform(0, 120), &first_entry(name)->head);
    } else if (op < 95) {
      store.free(&first_entry(name)->head);
    } else if (op < 97) {
      const int start = r.uniform(0, 800);
      ASSERT_EQ(store.fit(name, start, start + 200, 5, 6, 1e-6, 20, 0, nullptr), CHEBY_OK);
    } else if (op < 99) {
      cheby_node* list = r.list(r.uniform(0, 60));
      char target[sizeof name];
      std::strcpy(target, name);
      int s = 0, e = 1000;
      char* file = const_cast<char*>(path.c_str());
      ASSERT_EQ(store.file(CHEBY_WRITE, file, target, path_text, &s, &e, &list), CHEBY_OK);
      store.free(&list);
      char text[CHEBY_TEXT_LEN + 1];
      ASSERT_EQ(store.file(CHEBY_READ, file, target, text, &s, &e), CHEBY_OK);
      ASSERT_STREQ(target, name);
    } else {
      put_in_front(name, r.list(r.uniform(0, 50)));
    }
  }
  std::remove(path.c_str());
  EXPECT_GT(checked, 1000);
  EXPECT_GT(inserted, 100);
  EXPECT_GT(twins, 10);
}

// An even list (as fitted files hold) is searched by arithmetic on the
// time: at every start, end and inside point, and below and above it, the
// answer is the walk's; the node ending at a time wins over the one
// starting there. Then the same after a fetched node made it uneven.
TEST(StoreIndex, EvenListsAnswerAsTheWalkAtEveryBoundary) {
  scripted_source store;
  char name[] = "index-even";
  cheby_node* head = nullptr;
  for (int i = 99; i >= 0; --i) {
    cheby_node* n = make_node(-3000 + 60 * i, -3000 + 60 * (i + 1));
    n->next = head;
    head = n;
  }
  put_in_front(name, head);

  auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int s = -3100; s <= 3100; ++s) {
      for (double t : {static_cast<double>(s), s + 0.5, s - 1e-9}) {
        cheby_error err = CHEBY_OK;
        ASSERT_EQ(fresh_lookup(store, name, t, &err), walk(name, t)) << "t " << t;
      }
    }
  };
  check_all("even");
  // A node fetched beyond the end makes the list uneven.
  store.next = make_node(3005, 3100);
  cheby_error err = CHEBY_OK;
  ASSERT_NE(fresh_lookup(store, name, 3050, &err), nullptr);
  check_all("after a fetched node");
}

// Lists long enough for their index arrays to be mapped on their own (on
// huge pages where the kernel offers them): an even one, and one with gaps
// and overlaps, answer as the walk does at random times and at every tenth
// node boundary.
TEST(StoreIndex, LongListsAnswerAsTheWalk) {
  constexpr int kNodes = 40000;
  for (const bool even : {true, false}) {
    SCOPED_TRACE(even ? "even" : "with gaps and overlaps");
    char name[16];
    std::strcpy(name, even ? "index-long-e" : "index-long-u");
    cheby_node* head = nullptr;
    for (int i = kNodes - 1; i >= 0; --i) {
      int start = 60 * i, end = 60 * (i + 1);
      if (!even && i % 7 == 3) end -= 20;   // a gap after it
      if (!even && i % 11 == 5) end += 90;  // overlapping the next one
      cheby_node* n = make_node(start, end);
      n->next = head;
      head = n;
    }
    put_in_front(name, head);

    scripted_source store;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> when(-100.0, 60.0 * kNodes + 100.0);
    std::vector<double> times;
    for (int k = 0; k < 2000; ++k) times.push_back(when(rng));
    for (int i = 0; i <= kNodes; i += 10) times.push_back(60.0 * i);
    for (double t : times) {
      cheby_error err = CHEBY_OK;
      ASSERT_EQ(fresh_lookup(store, name, t, &err), walk(name, t)) << "t " << t;
    }
  }
}

}  // namespace
