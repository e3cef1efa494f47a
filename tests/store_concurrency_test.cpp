// The store used from many threads at once: evaluations of file targets
// while the files are loaded again, of a target whose nodes a source hands
// out on demand, and of a target being fitted again; every answer must be
// one that running the same requests one at a time gives.
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"
#include "test_util.h"

namespace {

constexpr int kNodes = 200;
constexpr int kNodeLength = 100;

// Node i of a list: [100 i, 100 i + 100], degree 9, coefficients that
// depend on the node and on a version, so two versions differ everywhere.
cheby_node* make_node(int i, double version) {
  cheby_node* n = new cheby_node();
  n->start_time = i * kNodeLength;
  n->end_time = i * kNodeLength + kNodeLength;
  n->degree = 9;
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k <= 9; ++k) n->coef[a][k] = std::sin(i + 3.0 * a + k + version) * 1000.0;
  }
  return n;
}

cheby_node* make_list(double version) {
  cheby_node* head = nullptr;
  for (int i = kNodes - 1; i >= 0; --i) {
    cheby_node* n = make_node(i, version);
    n->next = head;
    head = n;
  }
  return head;
}

// Hands out node floor(t / 100) on request, as a database source does.
class on_demand_source : public mt_cheby {
 public:
  std::atomic<int> fetches{0};
  cheby_error get_poly(char*, double time, cheby_node** node) override {
    ++fetches;
    const int i = static_cast<int>(std::floor(time / kNodeLength));
    if (i < 0 || i >= kNodes) return CHEBY_NO_DATA;
    *node = make_node(i, 0.25);
    return CHEBY_OK;
  }
  // A state source for fits: a slow, smooth motion.
  cheby_error get_state(double* time, double, cheby_pos_vel, double* state) override {
    const double t = *time;
    state[0] = 7000.0 * std::cos(t * 1e-4);
    state[1] = 7000.0 * std::sin(t * 1e-4);
    state[2] = 10.0;
    state[3] = -0.7 * std::sin(t * 1e-4);
    state[4] = 0.7 * std::cos(t * 1e-4);
    state[5] = 0.0;
    return CHEBY_OK;
  }
};

struct answer {
  cheby_error code;
  double s[3];
  bool operator==(const answer& o) const {
    return code == o.code && std::memcmp(s, o.s, sizeof s) == 0;
  }
};

std::vector<double> times_to_ask() {
  std::vector<double> t;
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> when(0.0, kNodes * kNodeLength);
  for (int i = 0; i < 400; ++i) t.push_back(when(rng));
  return t;
}

std::vector<answer> ask_all(mt_cheby& store, const char* name, const std::vector<double>& times) {
  std::vector<answer> out;
  char n[CHEBY_TARGET_NAME_LEN + 1];
  std::strcpy(n, name);
  for (double t : times) {
    answer a{};
    a.code = store.eval(n, CHEBY_POS, t, a.s);
    out.push_back(a);
  }
  return out;
}

void write_file(const std::string& path, const char* target, double version) {
  cheby_node* list = make_list(version);
  char t[CHEBY_TARGET_NAME_LEN + 1], text[] = "concurrency";
  std::strcpy(t, target);
  int start = 0, end = kNodes * kNodeLength;
  ASSERT_EQ(mt_cheby::file(CHEBY_WRITE, const_cast<char*>(path.c_str()), t, text, &start, &end,
                           &list),
            CHEBY_OK);
  mt_cheby::free(&list);
}

cheby_error load(const std::string& path) {
  char target[CHEBY_TARGET_NAME_LEN + 1], text[CHEBY_TEXT_LEN + 1];
  int start, end;
  return mt_cheby::file(CHEBY_READ, const_cast<char*>(path.c_str()), target, text, &start, &end);
}

TEST(StoreConcurrency, EvaluationsLoadsFetchesAndFitsAtOnceAnswerAsSerially) {
  TempDir dir;
  const std::string v1 = dir.path("v1.poly"), v2 = dir.path("v2.poly"), fixed = dir.path("f.poly");
  write_file(v1, "cc-swap", 1.0);
  write_file(v2, "cc-swap", 2.0);
  write_file(fixed, "cc-fixed", 3.0);
  const std::vector<double> times = times_to_ask();

  // Serial answers: each version of the swapped target, the fixed target,
  // the on-demand source under a name of its own, and one fit.
  on_demand_source source;
  ASSERT_EQ(load(v1), CHEBY_OK);
  const std::vector<answer> swap1 = ask_all(source, "cc-swap", times);
  ASSERT_EQ(load(v2), CHEBY_OK);
  const std::vector<answer> swap2 = ask_all(source, "cc-swap", times);
  ASSERT_EQ(load(fixed), CHEBY_OK);
  const std::vector<answer> fixed_answers = ask_all(source, "cc-fixed", times);
  const std::vector<answer> fetched_answers = ask_all(source, "cc-serial-db", times);
  char fit_name[] = "cc-fit";
  const int fit_end = kNodes * kNodeLength;
  ASSERT_EQ(source.fit(fit_name, 0, fit_end, 5, 12, 1e-7, 600, 0, nullptr), CHEBY_OK);
  const std::vector<answer> fit_answers = ask_all(source, "cc-fit", times);
  ASSERT_FALSE(swap1[0] == swap2[0]) << "the two versions must differ";
  for (const answer& a : fetched_answers) ASSERT_EQ(a.code, CHEBY_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> loads{0}, fits{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      EXPECT_EQ(load(i % 2 ? v1 : v2), CHEBY_OK);
      ++loads;
    }
  });
  threads.emplace_back([&] {
    on_demand_source fitter;
    char name[] = "cc-fit";
    while (!stop) {
      EXPECT_EQ(fitter.fit(name, 0, fit_end, 5, 12, 1e-7, 600, 0, nullptr), CHEBY_OK);
      ++fits;
    }
  });
  constexpr int kEvaluators = 4;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> evaluators;
  for (int w = 0; w < kEvaluators; ++w) {
    evaluators.emplace_back([&, w] {
      on_demand_source mine;
      std::mt19937 rng(w);
      char swap[] = "cc-swap", fixed_name[] = "cc-fixed", db[] = "cc-db", fit[] = "cc-fit";
      // Until loads and fits have run a few times meanwhile, however the
      // threads are scheduled.
      for (int i = 0; i < 30000 || loads < 20 || fits < 2; ++i) {
        const size_t k = rng() % times.size();
        answer a{};
        switch (rng() % 4) {
          case 0:
            a.code = mine.eval(swap, CHEBY_POS, times[k], a.s);
            if (!(a == swap1[k]) && !(a == swap2[k])) ++mismatches;
            break;
          case 1:
            a.code = mine.eval(fixed_name, CHEBY_POS, times[k], a.s);
            if (!(a == fixed_answers[k])) ++mismatches;
            break;
          case 2:
            a.code = mine.eval(db, CHEBY_POS, times[k], a.s);
            if (!(a == fetched_answers[k])) ++mismatches;
            break;
          default: {
            double many[6 * 3];
            cheby_error codes[3];
            const double at[3] = {times[k], times[(k + 1) % times.size()], times[k]};
            mine.eval_many(fit, CHEBY_POS, at, 3, many, codes);
            for (int j = 0; j < 3; ++j) {
              answer b{codes[j], {many[6 * j], many[6 * j + 1], many[6 * j + 2]}};
              const size_t idx = j == 1 ? (k + 1) % times.size() : k;
              if (!(b == fit_answers[idx])) ++mismatches;
            }
          }
        }
      }
    });
  }
  for (std::thread& t : evaluators) t.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(loads, 0);
  EXPECT_GT(fits, 0);
  // Each interval asked for at least once, fetched a handful of times at
  // most: fetches that raced are answered from the node registered first.
  cheby_error err;
  char db[] = "cc-db";
  int registered = 0;
  for (cheby_list* e = mt_cheby::cheby_head; e != nullptr; e = e->next) {
    if (std::strcmp(e->target, db) != 0) continue;
    for (cheby_node* n = e->head; n != nullptr; n = n->next) ++registered;
    break;
  }
  EXPECT_LE(registered, kNodes);
  EXPECT_NE(source.find_node(db, times[0], &err), nullptr);
}

}  // namespace
